// Retained data survives crashes: a PLC child process is killed with SIGKILL
// at random moments, many of them inside saves (also inside the first save
// after a restart) and between a cycle's hand-over of a snapshot and the
// writer's save of it, and every restart must restore the last or the
// one-before-last completed save.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "crash_report.h"
#include "debugger_test_support.h"

namespace {

constexpr int KILLS = 300;

struct child_process {
  pid_t pid;
  int reports;  // read end of the report pipe
};

child_process spawn_child(bool durable) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  set_env("PLC_RETAIN_FSYNC", durable ? "1" : nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char fd_text[16];
    snprintf(fd_text, sizeof fd_text, "%d", fds[1]);
    execl(RETAIN_CRASH_CHILD, RETAIN_CRASH_CHILD, fd_text, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// One report, or nothing at the end of the pipe (the child died) or after
// the timeout.
std::optional<crash_report> read_report(int fd, int timeout_ms) {
  crash_report r;
  size_t got = 0;
  while (got < sizeof r) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    ssize_t n = read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return r;
}

void spin_for(std::chrono::microseconds delay) {
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
  }
}

bool main_file_complete(void) {
  bytes file = read_file("retain_buffer_file");
  if (file.size() < 12) return false;
  uint32_t trailer = file[file.size() - 4] | file[file.size() - 3] << 8 | file[file.size() - 2] << 16 |
                     static_cast<uint32_t>(file[file.size() - 1]) << 24;
  return reference_crc32(file.data(), file.size() - 4) == trailer;
}

// What the test knows of the saves, in the order they completed. The child
// reports each save the writer completed at the start of a later cycle, so a
// kill can fall between a save's completion and its report: any snapshot
// handed over after the last reported save, and the one the cycle after the
// last report may have handed over, may have completed unreported, and
// restoring it is correct. A restored value is itself proof of a completed
// save.
class save_history {
 public:
  void start(int kill, const crash_report& r) {
    EXPECT_TRUE(r.consistent) << "kill " << kill << ": restored values disagree";
    std::vector<int32_t> allowed;
    if (completed_.empty()) allowed.push_back(0);  // the initial values
    for (size_t i = completed_.size() >= 2 ? completed_.size() - 2 : 0; i < completed_.size(); ++i)
      allowed.push_back(completed_[i]);
    if (last_handed_)
      for (int32_t v = completed_.empty() ? 1 : completed_.back() + 1; v <= *last_handed_ + 1; ++v)
        allowed.push_back(v);
    bool ok = std::find(allowed.begin(), allowed.end(), r.counter) != allowed.end();
    EXPECT_TRUE(ok) << "kill " << kill << ": restored " << r.counter << ", allowed " << describe(allowed);
    if (completed_.empty() || completed_.back() != r.counter) completed_.push_back(r.counter);
    last_handed_ = r.counter;
  }
  void handed(int kill, const crash_report& r) {
    EXPECT_TRUE(r.consistent) << "kill " << kill;
    EXPECT_EQ(r.counter, *last_handed_ + 1) << "kill " << kill << ": one snapshot per cycle";
    last_handed_ = r.counter;
  }
  void written(int kill, const crash_report& r) {
    EXPECT_GT(r.counter, completed_.back()) << "kill " << kill << ": saves complete in order";
    EXPECT_LE(r.counter, *last_handed_) << "kill " << kill << ": only handed snapshots are written";
    completed_.push_back(r.counter);
  }

 private:
  static std::string describe(const std::vector<int32_t>& values) {
    std::ostringstream out;
    for (int32_t v : values) out << v << ' ';
    return out.str();
  }
  std::vector<int32_t> completed_;
  std::optional<int32_t> last_handed_;
};

TEST(RetainCrash, EveryRestartRestoresOneOfTheLastTwoCompletedSaves) {
  std::mt19937 rng(20240601);
  save_history history;
  int in_save = 0, in_first_save = 0, in_save_twice = 0;
  bool previous_in_save = false;
  for (int kill = 0; kill < KILLS && !HasFailure(); ++kill) {
    child_process child = spawn_child(kill % 3 == 2);
    std::vector<crash_report> reports;
    uint32_t mode = rng() % 10;
    if (mode < 2) {  // at any moment from the process start
      spin_for(std::chrono::microseconds(rng() % 3000));
    } else {  // into the first save after the restart, or into a later one
      size_t wanted = mode < 6 ? 1 : 2 + rng() % 20;
      while (reports.size() < wanted) {
        auto r = read_report(child.reports, 20000);
        ASSERT_TRUE(r) << "kill " << kill << ": the child stopped reporting";
        reports.push_back(*r);
      }
      spin_for(std::chrono::microseconds(rng() % (mode < 6 ? 150 : 1000)));
    }
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill " << kill << ": status " << status;
    while (auto r = read_report(child.reports, 1000)) reports.push_back(*r);
    close(child.reports);

    for (size_t i = 0; i < reports.size(); ++i) {
      ASSERT_EQ(reports[i].kind == CRASH_START, i == 0) << "kill " << kill;
      if (i == 0)
        history.start(kill, reports[i]);
      else if (reports[i].kind == CRASH_HANDED)
        history.handed(kill, reports[i]);
      else
        history.written(kill, reports[i]);
    }
    bool now_in_save = !main_file_complete();
    in_save += now_in_save;
    in_first_save += now_in_save && reports.size() == 1;
    in_save_twice += now_in_save && previous_in_save;
    previous_in_save = now_in_save;
  }
  set_env("PLC_RETAIN_FSYNC", nullptr);
  printf("%d kills: %d inside a save, %d inside the first save after a restart, %d right after another\n", KILLS,
         in_save, in_first_save, in_save_twice);
  EXPECT_GE(in_save, KILLS / 20);
  EXPECT_GE(in_first_save, KILLS / 50);
  EXPECT_GE(in_save_twice, 1);
}

}  // namespace
