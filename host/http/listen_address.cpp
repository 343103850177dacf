/*
 * Splits a listen argument into address and port, leaving the other settings at their defaults.
 */
#include "host_error.h"
#include "http_settings.h"

http_settings parse_listen_address(const std::string& text) {
  http_settings settings;
  std::string port = text;
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080".
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    settings.address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (settings.address.size() > 2 && settings.address.front() == '[' && settings.address.back() == ']')
      settings.address = settings.address.substr(1, settings.address.size() - 2);
  }
  // Five digits at most keep std::stoi from overflowing.
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(port) > 65535 || settings.address.empty())
    throw setting_error("http.address", text, "expected PORT or ADDRESS:PORT, e.g. 127.0.0.1:8080");
  settings.port = std::stoi(port);
  return settings;
}
