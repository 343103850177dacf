// The OPC UA options of `plc-host run|serve`: --opcua and what goes with it.
#include "opcua_options.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <memory>

#include "command_options.h"
#include "core_bound_service.h"
#include "host_error.h"
#include "opcua_cli.h"
#include "opcua_service.h"

namespace {

bool is_ipv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = part < 3 ? text.find('.') : text.size();
    unsigned n = 256;
    if (dot == std::string_view::npos) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + dot, n);
    if (dot == 0 || dot > 3 || error != std::errc() || end != text.data() + dot || n > 255) return false;
    // The last part has no dot after it, so dot + 1 would pass the end; the minimum keeps
    // remove_prefix within the text.
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return true;
}

}  // namespace

void parse_opcua_endpoint(const std::string& endpoint, opcua_settings& s) {
  std::string_view text = endpoint;
  size_t colon = text.rfind(':');
  std::string_view port = colon == std::string_view::npos ? text : text.substr(colon + 1);
  unsigned p = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), p);
  bool port_given = !port.empty() && error == std::errc() && end == port.data() + port.size() && p <= 65535;
  if (colon == std::string_view::npos && !port_given && is_ipv4(text)) {
    s.address = endpoint;  // an address alone: the IANA port
    return;
  }
  // With ":4840" the colon is at 0 and the address already in s stays, as it does for a port
  // alone.
  if (colon != std::string_view::npos && colon > 0) s.address = endpoint.substr(0, colon);
  // Also checks an address that was not given in the argument, since s.address is tested whatever
  // its source.
  if (!port_given || !is_ipv4(s.address))
    throw usage_error(
        fmt::format("--opcua {}: expected [ADDR:]PORT or ADDR with an IPv4 address, such as "
                    "127.0.0.1:4840",
                    endpoint));
  s.port = static_cast<uint16_t>(p);
}

void add_opcua_options(CLI::App& command, service_list& services) {
  // Both objects are filled at parse time and read when the factory runs, so the factory shares
  // ownership of them.
  auto endpoint = std::make_shared<std::string>();
  auto s = std::make_shared<opcua_settings>();
  auto absolute = [](const std::string& path) { return std::filesystem::absolute(path).string(); };
  CLI::Option* opcua = command.add_option("--opcua", *endpoint,
                                          "serve OPC UA on [ADDR:]PORT or ADDR (address default 127.0.0.1, port "
                                          "4840; 0 takes any free port)");
  add_list_option(command, "--opcua-writable", s->writable,
                  "variables a client may write (names or globs; default none)")
      ->needs(opcua);
  // The path is made absolute while parsing, so a later change of the working directory does not
  // make it point elsewhere.
  command.add_option("--opcua-users", s->users_file, "users who may log in (plc-host opcua-user add writes it)")
      ->transform(absolute)
      ->needs(opcua);
  command
      .add_flag("--opcua-accept-any-certificate", s->accept_any_certificate,
                "trust every client certificate (tests only)")
      ->needs(opcua);
  command
      .add_flag("--opcua-remote-rules", s->remote_rules,
                "serve a loopback address under the rules for other addresses (tests only)")
      ->needs(opcua);
  // Runs when running_services is built, after parsing. Null without --opcua means no service. The
  // endpoint is parsed into a copy of the settings, and a bad one throws here, before the PLC
  // starts.
  services.push_back([endpoint, s]() -> std::unique_ptr<host_service> {
    if (endpoint->empty()) return nullptr;
    opcua_settings settings = *s;
    parse_opcua_endpoint(*endpoint, settings);
    return std::make_unique<core_bound_service<opcua_settings, make_opcua_service>>(settings);
  });
}
