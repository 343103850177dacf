// A long life in one process: 1000 starts and stops on a 1 ms cycle, with a
// trace reader, a Python iterator and a log writer attached across all of
// them. Descriptors, threads and (natively) resident memory, counted from
// /proc, do not grow; the ASan build adds LeakSanitizer's check at exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "plc_main.h"
#include "plc_sync.h"
#include "stress_app.h"

using namespace std::chrono_literals;

namespace {

// The sanitizers keep freed memory and dead threads' shadow for a while, so
// resident memory says nothing there; LeakSanitizer checks instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool rss_meaningful = false;
#else
constexpr bool rss_meaningful = true;
#endif

struct process_counts {
  long descriptors;
  long threads;
  long rss_kib;
};

long status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

process_counts counts_now() {
  long fds = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++fds;
  return {fds, status_field("Threads"), status_field("VmRSS")};
}

struct attached_host {
  std::atomic<bool> done{false};
  std::atomic<uint32_t> traces{0}, scripts{0}, logged{0};
  std::thread reader, python, logger;

  void start() {
    reader = std::thread([this] {
      while (!done) {
        uint32_t tick, size;
        void* buffer;
        if (GetDebugData(&tick, &size, &buffer) == 0) {
          traces++;
          FreeDebugData();
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
    python = std::thread([this] {
      void* block;
      while (!done) {
        if (PythonIterator("answer", &block))
          scripts++;
        else
          std::this_thread::sleep_for(1ms);
      }
    });
    logger = std::thread([this] {
      for (uint32_t n = 0; !done; ++n) {
        std::string text = "long life " + std::to_string(n);
        logged += static_cast<uint32_t>(LogMessage(3, text.data(), static_cast<uint32_t>(text.size())));
        std::this_thread::sleep_for(200us);
      }
    });
  }
  void stop() {
    done = true;
    reader.join();
    python.join();
    logger.join();
  }
};

TEST(LongLife, ThousandStartsAndStopsLeaveNothingBehind) {
  suspendDebug(0);
  RegisterDebugVariable(STRESS_ROW_ROUND, nullptr);
  resumeDebug();
  attached_host host;
  host.start();
  process_counts settled{};
  for (int run = 0; run < 1000; ++run) {
    ASSERT_EQ(startPLC(0, nullptr), 0) << "run " << run;
    std::this_thread::sleep_for(3ms);
    stopPLC();
    if (run == 49) settled = counts_now();
  }
  process_counts end = counts_now();
  host.stop();

  EXPECT_EQ(end.descriptors, settled.descriptors);
  EXPECT_EQ(end.threads, settled.threads);
  if (rss_meaningful) {
    EXPECT_LT(end.rss_kib - settled.rss_kib, 2048) << "resident memory grew";
  }
  EXPECT_GT(host.traces.load(), 500u);
  EXPECT_GT(host.scripts.load(), 100u);
  EXPECT_GT(host.logged.load(), 1000u);
}

}  // namespace
