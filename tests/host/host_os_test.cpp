#include "host_os.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

int own_priority() {
#ifdef _WIN32
  return GetThreadPriority(GetCurrentThread());
#else
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
#endif
}

// A service thread lowered must leave the PLC's threads, the others of the
// process, where they were.
TEST(HostOs, BelowNormalLowersTheCallingThreadOnly) {
  int before = own_priority();
  int lowered = before;
  bool done = false;
  std::thread service([&] {
    done = host_os::set_thread_below_normal();
    lowered = own_priority();
  });
  service.join();
  ASSERT_TRUE(done);
#ifdef _WIN32
  EXPECT_LT(lowered, before);
#else
  EXPECT_GT(lowered, before);  // a higher nice value
#endif
  EXPECT_EQ(own_priority(), before);
}

}  // namespace
