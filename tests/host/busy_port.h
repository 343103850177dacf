// A port on 127.0.0.1 that another program listens on. One backend per OS
// (posix/, win32/).
#pragma once

#include <cstdint>
#include <string>

class busy_port {
 public:
  busy_port();
  ~busy_port();
  busy_port(const busy_port&) = delete;
  busy_port& operator=(const busy_port&) = delete;
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::intptr_t socket_;
  std::uint16_t port_ = 0;
};
