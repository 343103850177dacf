// The web view's accept path: every connection passes here before the HTTP
// library sees it. The gate bounds the connections overall and per client
// address (a connection over a limit is answered 503 and closed at once),
// gives each admitted connection its own thread and TCP_NODELAY, and closes
// a connection whose request has not arrived whole within the deadline,
// however slowly it trickles in. stop() shuts every connection down, so no
// client (a slow sender, a stalled reader, a stream) holds up the exit.
//
// A connection is in one of three phases, told by the server's hooks:
//   awaiting a request: from accept, or from the end of the previous answer
//     (plus the keep-alive allowance); closed when the deadline passes;
//   answering: from the start of the answer to its end, bounded by the
//     library's write timeout (a reader that stops reading is dropped).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

struct gate_limits {
  int connections = 2048;
  int connections_per_address = 32;
  std::chrono::milliseconds request_deadline{10'000};
  std::chrono::milliseconds keep_alive{30'000};
};

class connection_gate {
 public:
  // Serves one connection and closes the descriptor it is given.
  using serve_fn = std::function<void(int socket)>;

  // Starts accepting on `listener` (bound and listening); takes it over.
  connection_gate(int listener, gate_limits limits, serve_fn serve);
  ~connection_gate();
  connection_gate(const connection_gate&) = delete;
  connection_gate& operator=(const connection_gate&) = delete;

  // Called on a connection's own thread: its request is in and the answer
  // begins; the answer is out and the next request has its deadline.
  // Nothing happens on any other thread.
  static void answering();
  static void answered();
  // Closes the listener and every connection, and waits for their threads.
  // Harmless twice.
  void stop();

  const gate_limits& limits() const { return limits_; }

 private:
  using clock = std::chrono::steady_clock;
  struct connection {
    int socket;                        // kept open until the thread ends, so the number is never reused meanwhile
    std::atomic<clock::rep> deadline;  // max(): answering
  };
  using peer = std::pair<std::string, int>;
  struct current_connection;
  static thread_local current_connection current_;

  void accept_loop();
  void admit(int socket);
  void serve(int socket, const peer& who);
  void close_late(clock::time_point now);

  const gate_limits limits_;
  const serve_fn serve_;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable all_closed_;
  std::map<peer, connection> open_;
  std::map<std::string, int> per_address_;
  std::thread acceptor_;
};
