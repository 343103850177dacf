#include "connection_gate.h"

#include <string_view>
#include <system_error>

#include "socket_ops.h"

namespace {

constexpr int poll_interval_ms = 100;  // how late a passed deadline or a stop is noticed
constexpr std::string_view busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

// Best effort and never blocking: a refused client learns why if it reads.
void refuse(int socket) {
  socket_ops::send_without_waiting(socket, busy_answer);
  socket_ops::close_socket(socket);
}

}  // namespace

// The gate and the connection whose thread this is, for the server's hooks
// (each connection has a thread of its own for as long as it is open).
struct connection_gate::current_connection {
  connection_gate* gate = nullptr;
  connection* c = nullptr;
};
thread_local connection_gate::current_connection connection_gate::current_;

connection_gate::connection_gate(int listener, gate_limits limits, serve_fn serve)
    : limits_(limits), serve_(std::move(serve)), listener_(listener) {
  // A backlog as deep as the system allows: a burst of connections waits
  // for the gate, not for the client's SYN retry a second later.
  socket_ops::deepen_backlog(listener_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

connection_gate::~connection_gate() { stop(); }

void connection_gate::accept_loop() {
  while (!stopping_) {
    if (socket_ops::wait_readable(listener_, std::chrono::milliseconds(poll_interval_ms))) {
      int socket = socket_ops::accept_client(listener_);
      if (socket >= 0)
        admit(socket);
      else if (socket_ops::out_of_sockets())
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_interval_ms));
    }
    close_late(clock::now());
  }
}

void connection_gate::admit(int socket) {
  peer who{socket_ops::peer_address(socket), socket_ops::peer_port(socket)};
  std::lock_guard lock(mu_);
  int& from_address = per_address_[who.first];
  if (who.first.empty() || stopping_ || static_cast<int>(open_.size()) >= limits_.connections ||
      from_address >= limits_.connections_per_address) {
    if (from_address == 0) per_address_.erase(who.first);
    refuse(socket);
    return;
  }
  socket_ops::set_no_delay(socket);
  // The library closes the socket it serves, and its number may then go to
  // the next connection at once: the gate's shutdowns use a duplicate of
  // its own, closed only once the connection has left the table. (The gate
  // cannot own the only close, as the library's close is its own; Winsock,
  // which has no dup, duplicates through WSADuplicateSocket.)
  int kept = socket_ops::duplicate(socket);
  if (kept < 0) {
    if (from_address == 0) per_address_.erase(who.first);
    refuse(socket);
    return;
  }
  connection& c = open_.try_emplace(who).first->second;
  c.socket = kept;
  c.deadline = (clock::now() + limits_.request_deadline).time_since_epoch().count();
  // Out of threads (a 32-bit process runs out of address space for their
  // stacks long before the limit): this client is refused, the gate goes on.
  try {
    std::thread([this, socket, who, &c] {
      current_ = {this, &c};
      serve(socket, who);
    }).detach();
  } catch (const std::system_error&) {
    open_.erase(who);
    socket_ops::close_socket(kept);
    if (from_address == 0) per_address_.erase(who.first);
    refuse(socket);
    return;
  }
  ++from_address;
}

void connection_gate::serve(int socket, const peer& who) {
  serve_(socket);
  std::lock_guard lock(mu_);
  auto it = open_.find(who);
  socket_ops::close_socket(it->second.socket);
  open_.erase(it);
  if (--per_address_[who.first] == 0) per_address_.erase(who.first);
  if (open_.empty()) all_closed_.notify_all();
}

void connection_gate::answering() {
  if (current_.c) current_.c->deadline = clock::time_point::max().time_since_epoch().count();
}

void connection_gate::answered() {
  if (!current_.c) return;
  const gate_limits& limits = current_.gate->limits_;
  current_.c->deadline = (clock::now() + limits.keep_alive + limits.request_deadline).time_since_epoch().count();
}

// Shut down, not closed: the serving thread sees its reads end and leaves.
void connection_gate::close_late(clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto& [who, c] : open_)
    if (now.time_since_epoch().count() >= c.deadline) socket_ops::shut(c.socket);
}

void connection_gate::stop() {
  if (stopping_.exchange(true)) return;
  acceptor_.join();
  socket_ops::shut(listener_);
  socket_ops::close_socket(listener_);
  std::unique_lock lock(mu_);
  for (auto& [who, c] : open_) socket_ops::shut(c.socket);
  all_closed_.wait(lock, [&] { return open_.empty(); });
}
