// The services of plc-host that this build tests, as the build lists them in
// PLC_HOST_TEST_SERVICES ("http,modbus,..."): a case that needs another one
// is left out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline bool service_tested(std::string_view service) {
  std::string_view all = PLC_HOST_TEST_SERVICES;
  for (size_t from = 0; from <= all.size();) {
    size_t comma = std::min(all.find(',', from), all.size());
    if (all.substr(from, comma - from) == service) return true;
    from = comma + 1;
  }
  return false;
}

// Whether every service a command line starts is tested.
inline bool services_tested(const std::vector<std::string>& args) {
  static const std::pair<std::string_view, std::string_view> options[] = {
      {"--http", "http"},          {"--token-file", "http"}, {"--modbus", "modbus"},
      {"--python-init", "python"}, {"--opcua", "opcua"},     {"--mqtt", "mqtt"}};
  for (const std::string& a : args)
    for (const auto& [option, service] : options)
      if (a.starts_with(option) && !service_tested(service)) return false;
  return true;
}

#define SKIP_UNLESS_TESTED(service) \
  if (!service_tested(service)) GTEST_SKIP() << "plc-host is not tested with " service " in this build"
