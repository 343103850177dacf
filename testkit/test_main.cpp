// Test entry point: each test process works in a fresh temporary directory,
// so files the library writes to its current directory never collide.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("plc_test_" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  fs::current_path(dir);
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  fs::current_path(fs::temp_directory_path());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return rc;
}
