// A plain TCP connection to a server on 127.0.0.1, for frames and silences a
// protocol library would never produce; the same on Linux and Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class loopback_connection {
 public:
  // From `source`, any address of 127/8 (all of it is local).
  explicit loopback_connection(uint16_t port, const std::string& source = "127.0.0.1");
  ~loopback_connection();
  loopback_connection(const loopback_connection&) = delete;
  loopback_connection& operator=(const loopback_connection&) = delete;
  bool connected() const { return connected_; }

  bool send_bytes(const uint8_t* bytes, size_t count);
  bool send_bytes(const std::vector<uint8_t>& bytes) { return send_bytes(bytes.data(), bytes.size()); }
  // What arrives within `limit`: the bytes, or nothing when the server
  // closed the connection (or reset it) or said nothing.
  enum class heard { bytes, closed, nothing };
  heard listen(std::chrono::milliseconds limit, std::vector<uint8_t>* bytes = nullptr);
  // Reads until the server closes the connection: false when it stays
  // silent for `limit` first.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Closes with a reset instead of the orderly end, as a client that is
  // killed or gives up on unread data does.
  void reset();

 private:
  int socket_;  // the OS's number for it, which fits an int on both
  bool connected_ = false;
};
