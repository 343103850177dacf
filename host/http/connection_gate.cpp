#include "connection_gate.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int poll_interval_ms = 100;  // how late a passed deadline or a stop is noticed
constexpr std::string_view busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

// The numeric address and port, as the HTTP library reports them.
std::pair<std::string, int> peer_of(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "0";
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {"", 0};
  return {host, std::atoi(service)};
}

// Best effort and never blocking: a refused client learns why if it reads.
void refuse(int socket) {
  (void)send(socket, busy_answer.data(), busy_answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(socket);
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
  listen(listener_, SOMAXCONN);
  acceptor_ = std::thread([this] { accept_loop(); });
}

connection_gate::~connection_gate() { stop(); }

void connection_gate::accept_loop() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, poll_interval_ms) > 0) {
      int socket = accept(listener_, nullptr, nullptr);
      if (socket >= 0)
        admit(socket);
      else if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_interval_ms));
    }
    close_late(clock::now());
  }
}

void connection_gate::admit(int socket) {
  peer who = peer_of(socket);
  std::lock_guard lock(mu_);
  int& from_address = per_address_[who.first];
  if (who.first.empty() || stopping_ || static_cast<int>(open_.size()) >= limits_.connections ||
      from_address >= limits_.connections_per_address) {
    if (from_address == 0) per_address_.erase(who.first);
    refuse(socket);
    return;
  }
  int yes = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // The library closes its own descriptor; ours stays open until the
  // thread has left the table.
  int served = dup(socket);
  if (served < 0) {
    if (from_address == 0) per_address_.erase(who.first);
    refuse(socket);
    return;
  }
  ++from_address;
  connection& c = open_.try_emplace(who).first->second;
  c.socket = socket;
  c.deadline = (clock::now() + limits_.request_deadline).time_since_epoch().count();
  std::thread([this, served, who, &c] {
    current_ = {this, &c};
    serve(served, who);
  }).detach();
}

void connection_gate::serve(int socket, const peer& who) {
  serve_(socket);
  std::lock_guard lock(mu_);
  auto it = open_.find(who);
  close(it->second.socket);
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
    if (now.time_since_epoch().count() >= c.deadline) shutdown(c.socket, SHUT_RDWR);
}

void connection_gate::stop() {
  if (stopping_.exchange(true)) return;
  acceptor_.join();
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  std::unique_lock lock(mu_);
  for (auto& [who, c] : open_) shutdown(c.socket, SHUT_RDWR);
  all_closed_.wait(lock, [&] { return open_.empty(); });
}
