// Timing checks on a shared machine. Any thread can be stalled for tens of
// milliseconds by the machine's other work, which no code can prevent; a
// fault in the code shows in every attempt instead. So a timing check runs up
// to `attempts` times and passes on the first attempt without failures; only
// the last attempt reports what it found.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

template <class Check>
void on_a_quiet_run(int attempts, Check check) {
  for (int i = 1; i < attempts; ++i) {
    testing::TestPartResultArray failures;
    {
      testing::ScopedFakeTestPartResultReporter quiet(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      check();
    }
    bool failed = false;
    for (int k = 0; k < failures.size(); ++k) failed |= failures.GetTestPartResult(k).failed();
    if (!failed) return;
  }
  check();
}
