// How the Modbus server serves: where, in which word order, and
// what a client may write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modbus_map.h"

struct modbus_settings {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (the server reports the one it got)
  word_order order = word_order::high_first;
  std::vector<std::string> writable;  // names or globs a client may write
  bool release_on_disconnect = false;
};
