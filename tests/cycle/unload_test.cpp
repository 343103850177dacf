// A host that unloads the library while the PLC runs, without stopPLC: the
// unload must not bring the process down. On Linux the unload stops the PLC
// as stopPLC would (its last cycle saves the retained values); on Windows the
// running cycle thread keeps the library loaded until it ends, since a stop
// from inside the unload would wait on the loader lock.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "PLC_Quelvarinto.h"

namespace {

using namespace std::chrono_literals;

struct library {
#ifdef _WIN32
  HMODULE handle = LoadLibraryA(("Z:" + std::string(PLC_PRODUCT_FILE)).c_str());
  void* find(const char* name) { return reinterpret_cast<void*>(GetProcAddress(handle, name)); }
  void unload() { FreeLibrary(handle); }
#else
  void* handle = dlopen(PLC_PRODUCT_FILE, RTLD_NOW | RTLD_LOCAL);
  void* find(const char* name) { return dlsym(handle, name); }
  void unload() { dlclose(handle); }
#endif
};

bool still_loaded() {
#ifdef _WIN32
  return GetModuleHandleA("PLC_Quelvarinto.dll") != nullptr;
#else
  void* again = dlopen(PLC_PRODUCT_FILE, RTLD_NOW | RTLD_NOLOAD);
  if (again) dlclose(again);
  return again != nullptr;
#endif
}

TEST(Unload, WhileThePlcRunsIsSafe) {
  library lib;
  ASSERT_NE(lib.handle, nullptr);
  auto start = reinterpret_cast<decltype(&startPLC)>(lib.find("startPLC"));
  auto tick_var = static_cast<uint32_t*>(lib.find("__tick"));
  ASSERT_NE(start, nullptr);
  ASSERT_NE(tick_var, nullptr);
  auto tick = [&] { return std::atomic_ref<uint32_t>(*tick_var).load(std::memory_order_acquire); };
  ASSERT_EQ(start(0, nullptr), 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (tick() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GE(tick(), 3u) << "the PLC did not run";

  lib.unload();
  std::this_thread::sleep_for(200ms);  // a cycle thread left running in unmapped code would crash by now
#ifdef _WIN32
  EXPECT_TRUE(still_loaded()) << "unmapped under its running cycle thread";
#else
  ASSERT_FALSE(still_loaded()) << "the unload did not happen, so the test shows nothing";
  EXPECT_TRUE(std::filesystem::is_regular_file("retain_buffer_file")) << "no stopping cycle saved";
#endif
}

}  // namespace
