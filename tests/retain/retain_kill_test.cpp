// A kill at every step of a save, in healthy and hostile folders: a child
// process runs the start check and three saves and dies at its Nth file call
// of the platform table, before the call runs (buffered stream bytes die
// with it, as under SIGKILL); N goes from the first call to past the last.
// After each kill a fresh start must restore the last or the one-before-last
// completed save.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "debugger_test_support.h"
#include "os_override.h"
#include "retain_app.h"

namespace fs = std::filesystem;

namespace {

char id_0a1b[] = "0A1B";
const bytes identity = {0x0A, 0x1B};
constexpr int SAVES = 3;
constexpr int KILLED = 42;

bytes values_of(uint8_t v) { return {v, v, v}; }
bytes retained_values() { return {app.first.value, app.second.value, app.third.value}; }

// Which save a file holds: its value, or 0 when it holds none.
uint8_t save_in(const char* name) {
  if (!fs::is_regular_file(name)) return 0;
  for (int v = 1; v <= 0xFF; ++v)
    if (read_file(name) == retain_file(identity, values_of(static_cast<uint8_t>(v)))) return static_cast<uint8_t>(v);
  return 0;
}

// What the child tells the parent, in memory both share.
struct child_record {
  int completed_count;
  uint8_t completed[8];  // the saves known complete, oldest first
  uint8_t in_flight;     // the save being made when the child died
};

// The platform table as the scenario leaves it, under the counting wrappers.
plc_os_calls inner;
long calls_left;

void step(void) {
  if (calls_left-- == 0) _exit(KILLED);
}

void count_file_calls(long kill_at) {
  inner = plc_os;
  calls_left = kill_at;
  plc_os.file_open_read = [](const char* n) { return step(), inner.file_open_read(n); };
  plc_os.file_open_write = [](const char* n) { return step(), inner.file_open_write(n); };
  plc_os.file_kind = [](const char* n) { return step(), inner.file_kind(n); };
  plc_os.file_remove = [](const char* n) { return step(), inner.file_remove(n); };
  plc_os.file_replace = [](const char* a, const char* b) { return step(), inner.file_replace(a, b); };
  plc_os.file_flush = [](std::FILE* f) { return step(), inner.file_flush(f); };
  plc_os.file_sync = [](std::FILE* f) { return step(), inner.file_sync(f); };
  plc_os.file_close = [](std::FILE* f) { return step(), inner.file_close(f); };
  plc_os.dir_sync = [](const char* d) { return step(), inner.dir_sync(d); };
}

plc_os_calls real;

// Not writable: no rename, no removal, no new file (simulated: the tests may
// run with rights that ignore modes).
void folder_not_writable(void) {
  real = plc_os;
  plc_os.file_replace = [](const char*, const char*) { return 0; };
  plc_os.file_remove = [](const char*) { return 0; };
  plc_os.file_open_write = [](const char* n) {
    return real.file_kind(n) == PLC_FILE_REGULAR ? real.file_open_write(n) : nullptr;
  };
}

// Full: what is flushed is lost and the flush fails.
void disk_full(void) {
  real = plc_os;
  plc_os.file_flush = [](std::FILE* f) {
    real.file_flush(f);
    int truncated = ftruncate(fileno(f), 0);
    (void)truncated;
    return 0;
  };
}

struct scenario {
  std::string name;
  void (*folder)(void);  // files and entries at start
  void (*os)(void);      // a folder or disk condition, or null
  bool durable;
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

void write_save(const char* name, uint8_t v) { write_file(name, retain_file(identity, values_of(v))); }

const scenario scenarios[] = {
    {"no files", [] {}, nullptr, false},
    {"both files valid", [] { write_save(rb_file_bckp, 0xB0), write_save(rb_file, 0xA0); }, nullptr, false},
    {"both valid, durable", [] { write_save(rb_file_bckp, 0xB0), write_save(rb_file, 0xA0); }, nullptr, true},
    {"main broken",
     [] {
       write_save(rb_file_bckp, 0xB0), write_file(rb_file, {1, 2});
     },
     nullptr, false},
    {"backup is a directory", [] { write_save(rb_file, 0xA0), fs::create_directory(rb_file_bckp); }, nullptr, false},
    {"main links to /dev/null", [] { write_save(rb_file_bckp, 0xB0), fs::create_symlink("/dev/null", rb_file); },
     nullptr, false},
    {"main is a FIFO", [] { write_save(rb_file_bckp, 0xB0), mkfifo(rb_file, 0600); }, nullptr, false},
    {"not writable, both valid", [] { write_save(rb_file_bckp, 0xB0), write_save(rb_file, 0xA0); }, folder_not_writable,
     false},
    {"not writable, main broken",
     [] {
       write_save(rb_file_bckp, 0xB0), write_file(rb_file, {1, 2});
     },
     folder_not_writable, false},
    {"disk full", [] { write_save(rb_file_bckp, 0xB0), write_save(rb_file, 0xA0); }, disk_full, false},
};

// Runs in the child: start, then SAVES saves of the values 1, 2, 3, noting
// after each which saves the files show complete. Never returns.
[[noreturn]] void run_child(const scenario& s, long kill_at, child_record* record) {
  if (!freopen("/dev/null", "w", stderr)) _exit(3);  // the failure reports, checked elsewhere
  fake_clock clock;
  if (s.os) s.os();
  count_file_calls(kill_at);
  {
    manual_plc plc;
    for (uint8_t v = 1; v <= SAVES; ++v) {
      app.first.value = app.second.value = app.third.value = v;
      clock.advance_ms(1001);
      record->in_flight = v;
      plc.cycle();
      bool complete = save_in(rb_file) == v || save_in(rb_file_bckp) == v;
      if (complete) record->completed[record->completed_count++] = v;
    }
    record->in_flight = SAVES;  // the stopping cycle saves the last values again
  }
  _exit(0);
}

// The saves complete before the child ran, oldest first: the backup's, then
// the main file's (which the start check prefers).
void record_start(child_record* record) {
  for (const char* name : {rb_file_bckp, rb_file})
    if (uint8_t v = save_in(name)) record->completed[record->completed_count++] = v;
}

std::vector<bytes> allowed(const child_record& r) {
  std::vector<bytes> out;
  for (int i = std::max(0, r.completed_count - 2); i < r.completed_count; ++i) out.push_back(values_of(r.completed[i]));
  if (r.in_flight) out.push_back(values_of(r.in_flight));  // completed, then killed before it was noted
  if (r.completed_count == 0) out.push_back({DEFAULT_FIRST, DEFAULT_SECOND, DEFAULT_THIRD});
  return out;
}

std::string describe(const bytes& v) {
  return "{" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "}";
}
std::string describe(const std::vector<bytes>& values) {
  std::string out;
  for (const bytes& v : values) out += describe(v) + " ";
  return out;
}

class RetainKill : public testing::TestWithParam<scenario> {
 protected:
  void SetUp() override {
    char dir[] = "kill_XXXXXX";  // a folder of this test's own
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder = fs::current_path() / dir;
    fs::current_path(folder);
    PLC_ID = id_0a1b;
    last_save = {0, 0};
    record = static_cast<child_record*>(
        mmap(nullptr, sizeof(child_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(record, MAP_FAILED);
  }
  void TearDown() override {
    munmap(record, sizeof(child_record));
    set_env("PLC_RETAIN_FSYNC", nullptr);
    PLC_ID = nullptr;
    fs::current_path(folder.parent_path());
    fs::remove_all(folder);
  }
  void fresh_folder(const scenario& s) {
    for (const char* name : {rb_file, rb_file_bckp}) fs::remove_all(name);
    s.folder();
  }
  child_record* record = nullptr;
  fs::path folder;
};

TEST_P(RetainKill, EveryStepOfEverySaveLeavesOneOfTheLastTwoSaves) {
  const scenario& s = GetParam();
  set_env("PLC_RETAIN_FSYNC", s.durable ? "1" : nullptr);
  int kills = 0;
  for (long kill_at = 0; !HasFailure(); ++kill_at) {
    fresh_folder(s);
    *record = {};
    record_start(record);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_child(s, kill_at, record);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "kill at " << kill_at << ": status " << status;
    if (WEXITSTATUS(status) == 0) break;  // past the last call
    ASSERT_EQ(WEXITSTATUS(status), KILLED);
    ++kills;

    config_init__();
    __init_debug();
    bytes restored = retained_values();
    __cleanup_debug();
    std::vector<bytes> ok = allowed(*record);
    EXPECT_NE(std::find(ok.begin(), ok.end(), restored), ok.end())
        << "kill at call " << kill_at << ": restored " << describe(restored) << ", allowed " << describe(ok);
  }
  printf("%s: %d kill points\n", s.name.c_str(), kills);
  EXPECT_GE(kills, 4) << "the child made too few file calls to test";
}

INSTANTIATE_TEST_SUITE_P(Folders, RetainKill, testing::ValuesIn(scenarios), [](const auto& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

}  // namespace
