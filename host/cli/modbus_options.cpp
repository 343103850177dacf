// The Modbus options of run and serve, and the command modbus-map.
#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "command_options.h"
#include "commands.h"
#include "host_core.h"
#include "host_error.h"
#include "service_options.h"

namespace {

// Reads the Modbus flags into modbus_settings and prints the register map for modbus-map. Parsing
// only stores the endpoint as text; modbus_settings_from splits and checks it afterwards, throwing
// a usage error when the port or the IPv4 address does not parse in full.
std::optional<unsigned> number(std::string_view text, unsigned most) {
  unsigned n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so 80x would pass as 80 without the
  // comparison of `end`. A number too large for unsigned comes back as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || n > most) return std::nullopt;
  return n;
}

bool is_ipv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    // The first three parts must end at a dot and the last takes all that remains: 1.2.3.4.5
    // leaves 4.5 for it, which number() refuses.
    size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot > 3 || !number(text.substr(0, dot), 255)) return false;
    // No dot follows the last part, so the length removed is held to what is left.
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return true;
}

CLI::Option* add_word_order_option(CLI::App& command, std::string& order) {
  return command.add_option("--modbus-word-order", order, "32-bit values: high-first (default) or low-first word")
      ->check(CLI::IsMember({"high-first", "low-first"}));
}

struct map_arguments {
  host_options host;
  std::string order = "high-first";
  bool csv = false;
  std::vector<std::string> patterns;
};

int print_map(const map_arguments& a) {
  host_core core(a.host);
  // The result is dereferenced untested: word_order_from_name must know both names the option's
  // check admits, and the default is one of them.
  modbus_map map(core.variables(), *word_order_from_name(a.order));
  std::vector<uint32_t> only;
  // Skipped without patterns, as resolve_watch would then narrow the map to the program's own
  // variables.
  if (!a.patterns.empty()) only = rows_of(resolve_watch(core.variables(), a.patterns));
  fmt::print("{}", a.csv ? map.csv(only) : map.text(only));
  return 0;
}

}  // namespace

void add_modbus_options(CLI::App& command, modbus_arguments& a) {
  CLI::Option* modbus = command.add_option("--modbus", a.endpoint,
                                           "serve Modbus TCP on ADDR:PORT (address default 127.0.0.1; ports below "
                                           "1024 need privileges, so e.g. 127.0.0.1:1502)");
  add_word_order_option(command, a.order)->needs(modbus);
  add_list_option(command, "--modbus-writable", a.writable,
                  "variables a Modbus client may write (names or globs; default none)")
      ->needs(modbus);
  command
      .add_flag("--modbus-release-on-disconnect", a.release_on_disconnect,
                "release a client's forces when it disconnects")
      ->needs(modbus);
}

modbus_settings modbus_settings_from(const modbus_arguments& a) {
  modbus_settings s;
  size_t colon = a.endpoint.rfind(':');
  std::string_view port = colon == std::string::npos ? a.endpoint : std::string_view(a.endpoint).substr(colon + 1);
  if (colon != std::string::npos && colon > 0) s.address = a.endpoint.substr(0, colon);
  std::optional<unsigned> p = number(port, 65535);
  if (!p || !is_ipv4(s.address))
    throw usage_error(
        fmt::format("--modbus {}: expected ADDR:PORT with an IPv4 address, such as 127.0.0.1:1502", a.endpoint));
  // The limit of 65535 above makes the cast lossless.
  s.port = static_cast<uint16_t>(*p);
  s.order = *word_order_from_name(a.order);
  s.writable = a.writable;
  s.release_on_disconnect = a.release_on_disconnect;
  return s;
}

void add_modbus_map_command(CLI::App& app, int& status) {
  // Shared with the callback, which reads the arguments after this function has returned.
  auto a = std::make_shared<map_arguments>();
  CLI::App* command = app.add_subcommand("modbus-map", "the Modbus register map of the variables");
  add_library_options(*command, a->host);
  add_word_order_option(*command, a->order);
  command->add_flag("--csv", a->csv, "as CSV: address,table,path,type,word_order");
  add_list_option(*command, "NAMES", a->patterns, "only these variables: names or globs (default: every mapped one)");
  command->footer("example: plc-host modbus-map 'OUT_*' SELECT --csv");
  command->callback([a, &status] { status = print_map(*a); });
}
