// plc-host serve under a service manager that the test plays: the notify
// socket, the watchdog period and the journal's stream reach it through the
// environment, as systemd passes them. The test library's cycle can be held
// (service_app/service_app.cpp), as a stalled program would hold it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts plc-host as a child process, plays the manager it reports to, and checks the messages,
// exit status and error output that come back. Each test binds the socket before it spawns the
// child, so that the first message has somewhere to go. No thread reads the socket: messages are
// received only inside during() and await(), which take them in order and append them to one list,
// so what one call took the next does not see. The tests steer the child with files in its state
// folder and with SIGTERM, and finish() collects the result.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The service manager's end: an abstract datagram socket, and every message
// received on it.
class notify_socket {
 public:
  // The zero byte left at sun_path[0] makes the address abstract, so no file needs removing. In
  // such an address every byte within the length belongs to the name, hence the exact length
  // instead of sizeof address. The process id keeps test processes running at the same time apart.
  notify_socket() : name_("plc-host-notify-test-" + std::to_string(getpid())) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) ADD_FAILURE() << "bind: " << strerror(errno);
  }
  // Closing frees the name, which is the same for every notify_socket of this process; the next
  // one can bind only after this.
  ~notify_socket() { close(fd_); }

  // NOTIFY_SOCKET's form of the address.
  std::string address() const { return "@" + name_; }
  // The messages that arrive within `span`.
  std::vector<std::string> during(steady::duration span) {
    // An index, because receive() may reallocate the vector. Messages already queued before the
    // call are returned too.
    size_t first = all_.size();
    for (auto until = steady::now() + span; receive(until);) {
    }
    return {all_.begin() + static_cast<std::ptrdiff_t>(first), all_.end()};
  }
  // Waits up to `limit` for a message holding `part`.
  std::optional<std::string> await(const std::string& part, steady::duration limit) {
    // Only messages received by this call are compared. Those passed over stay in all_, but a
    // later await() does not find them.
    for (auto until = steady::now() + limit; receive(until);)
      if (all_.back().find(part) != std::string::npos) return all_.back();
    return std::nullopt;
  }
  const std::vector<std::string>& all() const { return all_; }

 private:
  bool receive(steady::time_point until) {
    // Rounded up, so that a remaining 0.3 ms polls for 1 ms and not for 0. Once the deadline has
    // passed nothing is read, even if a message is queued.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    all_.emplace_back(buffer, static_cast<size_t>(n));
    return true;
  }

  std::string name_;
  int fd_ = -1;
  std::vector<std::string> all_;
};

// Counts messages, not occurrences: a datagram with several lines counts once.
size_t count(const std::vector<std::string>& messages, const std::string& part) {
  return std::count_if(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

bool wait_for_file(const fs::path& path, steady::duration limit) {
  for (auto until = steady::now() + limit; steady::now() < until; std::this_thread::sleep_for(5ms))
    if (fs::exists(path)) return true;
  return false;
}

// The variables systemd passes; the test's own (it may run under systemd)
// never reach plc-host.
const char* const manager_variables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"};

struct service_result {
  int exit_code = -1;  // -1: ended by a signal, or killed
  std::string err;
};

// plc-host serve on the test library with its state folder, the manager's
// variables `env`, and standard error in a file; JOURNAL_STREAM names that
// file when `journal_stream`, another stream otherwise.
class service_process {
 public:
  // Takes `env` by value because JOURNAL_STREAM is added to it. If the spawn fails, pid_ stays at
  // -1 and finish() returns at once with exit code -1.
  service_process(const fs::path& state, std::map<std::string, std::string> env, bool journal_stream)
      : err_path_(state.string() + ".err") {
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st {};
    fstat(err, &st);
    // systemd's form is device:inode. For device 2050 and inode 77 the match is "2050:77"; the
    // other case gives "2050:78".
    env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal_stream ? 0 : 1));
    std::vector<std::string> variables;
    // The "=" makes the comparison cover the whole name, so a longer variable that merely begins
    // alike is passed on.
    for (char** e = environ; *e; ++e)
      if (std::none_of(std::begin(manager_variables), std::end(manager_variables),
                       [&](const char* name) { return std::string(*e).starts_with(std::string(name) + "="); }))
        variables.emplace_back(*e);
    for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
    std::vector<std::string> args{PLC_HOST_PROGRAM,    "serve",       "--http",      "127.0.0.1:0", "--library",
                                  SERVICE_APP_LIBRARY, "--state-dir", state.string()};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    // dup2 gives the child a descriptor 2 without close-on-exec, while `err` itself closes at
    // exec.
    posix_spawn_file_actions_adddup2(&files, err, 2);
    if (posix_spawn(&pid_, PLC_HOST_PROGRAM, &files, nullptr, pointers(args).data(), pointers(variables).data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    close(err);
  }
  // Ends the child when a failed ASSERT leaves the test early; after an earlier finish() there is
  // nothing left to kill.
  ~service_process() { finish(0s); }

  void signal(int number) { kill(pid_, number); }
  // Waits up to `limit` for the end, then kills it.
  service_result finish(steady::duration limit = 20s) {
    service_result r;
    int status = 0;
    for (auto until = steady::now() + limit; pid_ > 0; std::this_thread::sleep_for(10ms)) {
      // Looked at before the deadline, so even a limit of 0 s reports a child that has already
      // ended. Only the call that reaps the child gets its exit code; later calls return -1 with
      // the error text.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
      } else if (steady::now() >= until) {
        kill(pid_, SIGKILL);
        // Blocks until the killed child is reaped, so its error file is read after its end.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    std::ifstream in(err_path_);
    std::stringstream text;
    text << in.rdbuf();
    r.err = text.str();
    return r;
  }

 private:
  // The pointers borrow from `strings`, which must outlive the spawn call and stay unchanged until
  // then. The null ends the list, as argv and envp require.
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  std::string err_path_;
  pid_t pid_ = -1;
};

fs::path fresh_state(const std::string& name) {
  fs::path state = fs::current_path() / name;
  fs::create_directories(state);
  return state;
}

TEST(SystemdService, ReadyAfterTheFirstCycleWatchdogOnlyWhileCyclesAdvanceStoppingAtSigterm) {
  notify_socket manager;
  fs::path state = fresh_state("state");
  // Must exist before the spawn, or the first cycle could pass unheld.
  std::ofstream(state / "hold");
  service_process host(state, {{"NOTIFY_SOCKET", manager.address()}, {"WATCHDOG_USEC", "400000"}}, true);

  ASSERT_TRUE(wait_for_file(state / "holding", 20s)) << host.finish(0s).err;
  EXPECT_EQ(count(manager.during(600ms), "READY=1"), 0u) << "the first cycle has not ended";
  fs::remove(state / "hold");
  std::optional<std::string> ready = manager.await("READY=1", 5s);
  ASSERT_TRUE(ready) << host.finish(0s).err;
  // The leading newline requires the status to be a later line of the same datagram as READY=1.
  EXPECT_NE(ready->find("\nSTATUS=cycles "), std::string::npos) << *ready;
  // One second has room for about five pings; three leaves slack for a loaded machine.
  EXPECT_GE(count(manager.during(1s), "WATCHDOG=1"), 3u) << "a ping every 200 ms, half the watchdog period";

  // Removed before the new hold, or the wait below would be met by the file from the first one.
  fs::remove(state / "holding");
  std::ofstream(state / "hold");
  ASSERT_TRUE(wait_for_file(state / "holding", 5s));
  manager.during(300ms);  // the look at cycles ended before the hold may still ping
  std::vector<std::string> held = manager.during(1200ms);
  EXPECT_EQ(count(held, "WATCHDOG=1"), 0u) << "six looks at a cycle count that stood still";
  EXPECT_GE(count(held, "STATUS=cycle held after "), 1u);
  fs::remove(state / "hold");
  EXPECT_TRUE(manager.await("WATCHDOG=1", 2s)) << "pings again once cycles advance";
  // The "s" and the space keep "STATUS=cycle held after " from matching.
  EXPECT_TRUE(manager.await("STATUS=cycles ", 6s)) << "the statistics every 5 s";

  host.signal(SIGTERM);
  EXPECT_TRUE(manager.await("STOPPING=1", 10s));
  service_result r = host.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The numbers in the expected prefixes are syslog priorities: 3 error, 4 warning, 6 info, 7 debug.
struct journal_case {
  const char* name;
  bool journal_stream;
  std::vector<std::string> prefixes;  // of the lines for levels 0 to 3
};

TEST(SystemdService, LogLinesCarryJournalPrioritiesOnlyOnTheJournalsStream) {
  const journal_case cases[] = {
      {"standard error is the journal's stream",
       true,
       {"<3>error tick ", "<4>warning tick ", "<6>info tick ", "<7>debug tick "}},
      {"JOURNAL_STREAM names another stream", false, {"error tick ", "warning tick ", "info tick ", "debug tick "}},
  };
  for (const journal_case& c : cases) {
    SCOPED_TRACE(c.name);
    notify_socket manager;
    service_process host(fresh_state(c.journal_stream ? "journal" : "other"), {{"NOTIFY_SOCKET", manager.address()}},
                         c.journal_stream);
    ASSERT_TRUE(manager.await("READY=1", 20s)) << host.finish(0s).err;
    // Leaves time for the first cycle's messages to reach standard error before the stop.
    manager.during(500ms);  // the log follower's polls
    host.signal(SIGTERM);
    ASSERT_TRUE(manager.await("STOPPING=1", 10s));
    service_result r = host.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::stringstream in(r.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (size_t level = 0; level < 4; ++level) {
      std::string text = "first cycle, level " + std::to_string(level);
      // Exactly one line per level. Matching at the line's start makes an unexpected "<3>" fail
      // the second case, and the text between prefix and message is left open.
      EXPECT_EQ(
          std::count_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(c.prefixes[level]) && l.ends_with(text); }),
          1)
          << r.err;
    }
    // Uses all() to include the messages that await() and during() have already taken.
    EXPECT_EQ(count(manager.all(), "WATCHDOG=1"), 0u) << "no watchdog period, no pings";
  }
}

}  // namespace
