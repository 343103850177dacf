// The retain store: file format, start check, throttle, failures and the
// rotation between the main file and its backup.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "debugger_test_support.h"
#include "os_override.h"
#include "plc_log.h"
#include "retain_app.h"

namespace fs = std::filesystem;

namespace {

char id_0a1b[] = "0A1B";
const bytes identity = {0x0A, 0x1B};

bytes retained_values() { return {app.first.value, app.second.value, app.third.value}; }
void set_retained(const bytes& v) {
  app.first.value = v[0];
  app.second.value = v[1];
  app.third.value = v[2];
}
const bytes defaults = {DEFAULT_FIRST, DEFAULT_SECOND, DEFAULT_THIRD};

// The start sequence's part that restores retained values.
bytes restore() {
  config_init__();
  __init_debug();
  bytes values = retained_values();
  __cleanup_debug();
  return values;
}

bool log_rings_available() { return LogMessage(3, "probe", 5) == 1; }

class RetainStore : public testing::Test {
 protected:
  void SetUp() override {
    PLC_ID = id_0a1b;
    last_save = {0, 0};  // as after loading
    set_env("PLC_RETAIN_FSYNC", nullptr);
  }
  void TearDown() override { PLC_ID = nullptr; }
  fake_clock clock;
};

TEST(RetainCrc, IsTheStandardCrc32AndContinuesAcrossPieces) {
  const char* text = "123456789";
  EXPECT_EQ(GenerateCRC32Sum(text, 9, 0), 0xCBF43926u);
  EXPECT_EQ(GenerateCRC32Sum(text + 4, 5, GenerateCRC32Sum(text, 4, 0)), 0xCBF43926u);
  EXPECT_EQ(GenerateCRC32Sum(text, 0, 0x12345678u), 0x12345678u);
}

// Any stream whose last four bytes are the CRC of those before, from the
// stream's position on, whatever a retain file of this build would hold.
TEST(RetainCrc, FileCheckFindsTheResidueFromTheStreamsPosition) {
  write_file("crc_probe", {'x', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x26, 0x39, 0xF4, 0xCB});
  std::FILE* file = std::fopen("crc_probe", "rb");
  ASSERT_NE(file, nullptr);
  fseek(file, 1, SEEK_SET);
  EXPECT_EQ(CheckFileCRC(file), 1);
  rewind(file);
  EXPECT_EQ(CheckFileCRC(file), 0) << "the x is not covered by the CRC";
  fclose(file);
  std::remove("crc_probe");
}

TEST_F(RetainStore, SaveWritesSizesIdentityDataAndCrc) {
  manual_plc plc;
  set_retained({1, 0, 1});
  plc.cycle();
  bytes expected = {0x03, 0, 0, 0, 0x02, 0, 0, 0, 0x0A, 0x1B, 0x01, 0x00, 0x01};
  append_le32(expected, reference_crc32(expected.data(), 13));
  EXPECT_EQ(read_file(rb_file), expected);
}

// A writer thread that cannot be started leaves the saves to the cycle, row
// by row: the same file, restored the same way.
TEST_F(RetainStore, WithoutTheWriterTheCycleWritesTheSameFile) {
  bytes by_writer;
  {
    manual_plc plc;
    set_retained({0, 1, 1});
    plc.cycle();
    by_writer = read_file(rb_file);
  }
  fs::remove(rb_file);
  fs::remove(rb_file_bckp);
  uint64_t handed = retain_writer_handed();
  {
    os_override os;
    plc_os.thread_start = [](plc_thread_fn, void*) -> plc_thread* { return nullptr; };
    manual_plc plc;
    set_retained({0, 1, 1});
    plc.cycle();
  }
  EXPECT_EQ(retain_writer_handed(), handed) << "nothing went to a writer";
  EXPECT_EQ(read_file(rb_file), by_writer);
  set_retained(defaults);
  EXPECT_EQ(restore(), (bytes{0, 1, 1}));
}

TEST_F(RetainStore, IdentityBytesComeFromHexPairsOfPlcId) {
  struct {
    const char* id;
    bytes hash;
  } cases[] = {
      {"0a1B2", {0x0A, 0x1B}}, {nullptr, {}}, {"", {}}, {"7", {}}, {"zz12ff", {0x00, 0x12, 0xFF}},
  };
  config_init__();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id ? c.id : "null");
    std::string text = c.id ? c.id : "";
    PLC_ID = c.id ? text.data() : nullptr;
    InitRetain();
    ASSERT_EQ(retain_info.hash_size, c.hash.size());
    EXPECT_EQ(bytes(retain_info.hash, retain_info.hash + retain_info.hash_size), c.hash);
    EXPECT_EQ(retain_info.header_size, 8 + c.hash.size());
    EXPECT_EQ(retain_info.data_size, 3u);
    CleanupRetain();
  }
}

// Every fault of the main file that the check must catch makes the start use
// the backup; the check accepts a valid file whatever its data size field.
TEST_F(RetainStore, StartCheckPicksTheMainFileOrFallsBackToTheBackup) {
  const bytes main_values = {0x11, 0x22, 0x33}, backup_values = {0x44, 0x55, 0x66};
  const bytes good_main = retain_file(identity, main_values);
  const bytes good_backup = retain_file(identity, backup_values);
  struct start_case {
    std::string name;
    bytes main;  // empty: no main file
    bool main_is_directory;
    bytes backup;
    bytes restored;
  };
  std::vector<start_case> cases = {
      {"valid main", good_main, false, good_backup, main_values},
      {"data size field differs", retain_file(identity, main_values, 99), false, good_backup, main_values},
      {"no main", {}, false, good_backup, backup_values},
      {"main unreadable", {}, true, good_backup, backup_values},
      {"trailer byte missing", bytes(good_main.begin(), good_main.end() - 1), false, good_backup, backup_values},
      {"other identity", retain_file({0x0A, 0x1C}, main_values), false, good_backup, backup_values},
      {"longer identity", retain_file({0x0A, 0x1B, 0x00}, main_values), false, good_backup, backup_values},
      {"both invalid", {1, 2, 3}, false, {}, defaults},
  };
  for (size_t bit = 0; bit < good_main.size() * 8; ++bit) {
    bytes flipped = good_main;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    cases.push_back({"bit " + std::to_string(bit) + " flipped", flipped, false, good_backup, backup_values});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rb_file);
    fs::remove_all(rb_file_bckp);
    if (!c.main.empty()) write_file(rb_file, c.main);
    if (c.main_is_directory) fs::create_directory(rb_file);
    if (!c.backup.empty()) write_file(rb_file_bckp, c.backup);
    EXPECT_EQ(restore(), c.restored);
    EXPECT_EQ(retain_buffer, nullptr);
  }
}

TEST_F(RetainStore, NoValidFileLogsThatDefaultsAreUsed) {
  write_file(rb_file, retain_file({0xFF, 0xEE}, {7, 7, 7}));
  write_file(rb_file_bckp, retain_file({0xFF, 0xEE}, {8, 8, 8}));
  uint32_t count = GetLogCount(1);
  EXPECT_EQ(restore(), defaults);
  write_file(rb_file, retain_file(identity, {7, 7, 7}));
  EXPECT_EQ(restore(), (bytes{7, 7, 7}));

  if (!log_rings_available()) GTEST_SKIP() << "the log rings are not built in";
  ASSERT_EQ(GetLogCount(1), count + 1) << "one warning, and none for the valid file";
  char text[64] = {};
  uint32_t tick;
  int32_t sec, nsec;
  ASSERT_EQ(GetLogMessage(1, count, text, sizeof text, &tick, &sec, &nsec), 38u);
  EXPECT_EQ(memcmp(text, "RETAIN memory invalid - defaults used", 38), 0);
}

// A start logs nothing for a file it restored (it keeps the line for the
// host to ask for) and only the defaults warning without one; the stop
// forgets the line.
TEST_F(RetainStore, StartKeepsTheRestoredFileForTheHostAndLogsOnlyTheDefaults) {
  if (!log_rings_available()) GTEST_SKIP() << "the log rings are not built in";
  const bytes good = retain_file(identity, {0, 1, 0});
  bytes flipped = good;
  flipped[good.size() / 2] ^= 1;
  const std::string backup_line = "retain restored from retain_buffer_file.bak (main file invalid: ";
  struct {
    const char* name;
    bytes main, backup;  // empty: no file
    int level;
    std::string line;
  } cases[] = {
      {"a valid main file", good, good, 2, "retain restored from retain_buffer_file"},
      {"a broken main file", flipped, good, 1, backup_line + "CRC mismatch)"},
      {"no main file", {}, good, 1, backup_line + "missing)"},
      {"a main file of another build", retain_file({0x0A, 0x1C}, {0, 1, 0}), good, 1,
       backup_line + "another build's identity)"},
      {"no file", {}, {}, 0, ""},
      {"no valid file", flipped, flipped, 0, ""},
  };
  const std::string defaults_warning = "RETAIN memory invalid - defaults used";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rb_file);
    fs::remove_all(rb_file_bckp);
    if (!c.main.empty()) write_file(rb_file, c.main);
    if (!c.backup.empty()) write_file(rb_file_bckp, c.backup);
    uint32_t before[LOG_LEVELS];
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) before[level] = GetLogCount(level);

    config_init__();
    __init_debug();
    char text[PLC_RETAIN_TEXT_SIZE];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(GetRetainRestored(text, sizeof text), c.level);
    EXPECT_EQ(std::string(text), c.line);
    __cleanup_debug();
    EXPECT_EQ(GetRetainRestored(text, sizeof text), 0) << "stopped";
    EXPECT_STREQ(text, "");

    bool defaults = c.level == 0;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level)
      EXPECT_EQ(GetLogCount(level) - before[level], level == 1 && defaults ? 1u : 0u) << "level " << int{level};
    if (!defaults) continue;
    char logged[64] = {};
    uint32_t tick;
    int32_t sec, nsec;
    uint32_t size = GetLogMessage(1, before[1], logged, sizeof logged, &tick, &sec, &nsec);
    EXPECT_EQ(std::string(logged, size), defaults_warning + '\0');
  }
}

// The text is cut to the capacity with its NUL; nowhere to write is refused.
TEST_F(RetainStore, RestoredLineFitsTheCallersBuffer) {
  write_file(rb_file, retain_file(identity, {0, 1, 0}));
  config_init__();
  __init_debug();
  char text[12];
  memset(text, 'x', sizeof text);
  EXPECT_EQ(GetRetainRestored(text, 10), 2);
  EXPECT_EQ(std::string(text, sizeof text), std::string("retain re\0xx", sizeof text));
  EXPECT_EQ(GetRetainRestored(text, 1), 2);
  EXPECT_EQ(text[0], '\0');
  text[0] = 'x';
  EXPECT_EQ(GetRetainRestored(text, 0), -1);
  EXPECT_EQ(text[0], 'x') << "nothing written";
  EXPECT_EQ(GetRetainRestored(nullptr, sizeof text), -1);
  __cleanup_debug();
}

// Called by hand, or from cycles run by hand, the throttle cannot rely on
// __CURRENT_TIME: nothing may have read the clock into it.
TEST_F(RetainStore, ThrottleOutsideTheTimedCycleReadsTheClock) {
  clock.set_ms(5000000);
  manual_plc plc;
  __CURRENT_TIME = {0, 0};
  EXPECT_EQ(RetainSaveNeeded(), 1) << "never saved";
  EXPECT_EQ(RetainSaveNeeded(), 0) << "saved just now";
  clock.advance_ms(1001);
  EXPECT_EQ(RetainSaveNeeded(), 1);
}

// After a stop a cycle may still be run by hand, with PLC_shutdown still
// set: it saves nothing, and the last save stays as it was.
TEST_F(RetainStore, ACycleRunByHandAfterTheStopSavesNothing) {
  {
    manual_plc plc;
    set_retained({1, 0, 1});
    plc.cycle();
  }
  bytes saved = read_file(rb_file);
  ASSERT_FALSE(saved.empty());
  PLC_shutdown = 1;
  set_retained({0, 1, 0});
  __run();
  PLC_shutdown = 0;
  EXPECT_EQ(read_file(rb_file), saved);
}

TEST_F(RetainStore, SavesWhenMoreThanASecondHasPassedAndWhenStopping) {
  clock.set_ms(5000000);
  manual_plc plc;
  auto saved_first = [] { return read_file(rb_file).at(10); };
  app.first.value = 1;
  plc.cycle();
  EXPECT_EQ(saved_first(), 1) << "the first cycle after loading saves";
  app.first.value = 2;
  clock.set_ms(5001000);
  plc.cycle();
  EXPECT_EQ(saved_first(), 1) << "exactly one second is not enough";
  clock.set_ms(5001001);
  plc.cycle();
  EXPECT_EQ(saved_first(), 2);
  app.first.value = 3;
  clock.set_ms(4000000);
  plc.cycle();
  clock.set_ms(5002001);
  plc.cycle();
  EXPECT_EQ(saved_first(), 2) << "a clock set back waits for a second past the last save";
  clock.set_ms(5002002);
  plc.cycle();
  EXPECT_EQ(saved_first(), 3);
  app.first.value = 4;
  plc.stop();
  EXPECT_EQ(saved_first(), 4) << "the stopping cycle saves";

  manual_plc restarted;  // within the second: the first cycle keeps the file
  EXPECT_EQ(app.first.value, 4);
  app.first.value = 5;
  restarted.cycle();
  EXPECT_EQ(saved_first(), 4);
  EXPECT_EQ(retain_buffer, nullptr);
}

// Counts rotations; optionally makes the file that follows them impossible
// to create.
struct replace_spy {
  static inline int calls = 0;
  static inline bool block_creation = false;
  static inline decltype(plc_os.file_replace) real = nullptr;
  replace_spy() {
    calls = 0;
    block_creation = false;
    real = plc_os.file_replace;
    plc_os.file_replace = [](const char* from, const char* to) {
      ++calls;
      int result = real(from, to);
      if (block_creation) fs::create_directory(from);
      return result;
    };
  }
  ~replace_spy() { plc_os.file_replace = real; }
};

TEST_F(RetainStore, CreationFailureIsPrintedAndLeavesTheOldFileAsBackup) {
  const bytes old_file = retain_file(identity, {1, 1, 1});
  write_file(rb_file, old_file);
  manual_plc plc;
  replace_spy spy;
  spy.block_creation = true;
  testing::internal::CaptureStderr();
  plc.cycle();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create retain file : retain_buffer_file\n");
  EXPECT_EQ(read_file(rb_file_bckp), old_file);

  spy.block_creation = false;
  fs::remove(rb_file);
  set_retained({0, 1, 0});
  clock.advance_ms(1001);
  plc.cycle();
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {0, 1, 0}));
  EXPECT_EQ(read_file(rb_file_bckp), old_file) << "a main file that was never completed is not rotated";
}

TEST_F(RetainStore, OnlyACompleteMainFileIsRotatedToTheBackup) {
  const bytes backup = retain_file(identity, {4, 5, 6});
  bytes broken = retain_file(identity, {1, 2, 3});
  broken[11] ^= 0x40;
  write_file(rb_file, broken);
  write_file(rb_file_bckp, backup);
  manual_plc plc;
  EXPECT_EQ(retained_values(), (bytes{4, 5, 6}));
  replace_spy spy;
  set_retained({7, 7, 7});
  plc.cycle();
  EXPECT_EQ(spy.calls, 0);
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {7, 7, 7}));
  EXPECT_EQ(read_file(rb_file_bckp), backup);

  set_retained({8, 8, 8});
  clock.advance_ms(1001);
  plc.cycle();
  EXPECT_EQ(spy.calls, 1);
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {8, 8, 8}));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(identity, {7, 7, 7}));
}

TEST_F(RetainStore, AValidatedMainFileIsRotatedAtTheFirstSave) {
  const bytes old_file = retain_file(identity, {1, 2, 3});
  write_file(rb_file, old_file);
  manual_plc plc;
  plc.cycle();
  EXPECT_EQ(read_file(rb_file_bckp), old_file);
  EXPECT_EQ(read_file(rb_file), old_file) << "the restored values saved again";
}

// Records the durability calls; the file sync may be made to fail.
struct sync_spy {
  static inline std::vector<std::string> calls;
  static inline bool fail_file_sync = false;
  static inline decltype(plc_os.file_sync) real_file_sync = nullptr;
  static inline decltype(plc_os.dir_sync) real_dir_sync = nullptr;
  sync_spy() {
    calls.clear();
    fail_file_sync = false;
    real_file_sync = plc_os.file_sync;
    real_dir_sync = plc_os.dir_sync;
    plc_os.file_sync = [](std::FILE* file) {
      calls.push_back("file");
      return fail_file_sync ? 0 : real_file_sync(file);
    };
    plc_os.dir_sync = [](const char* dir) {
      calls.push_back(std::string("dir ") + dir);
      return real_dir_sync(dir);
    };
  }
  ~sync_spy() {
    plc_os.file_sync = real_file_sync;
    plc_os.dir_sync = real_dir_sync;
  }
};

TEST_F(RetainStore, SavesAreMadeDurableOnlyWhenAsked) {
  sync_spy spy;
  {
    manual_plc plc;
    plc.cycle();
  }
  EXPECT_TRUE(spy.calls.empty());

  set_env("PLC_RETAIN_FSYNC", "1");
  manual_plc plc;
  clock.advance_ms(1001);
  plc.cycle();
  EXPECT_EQ(spy.calls, (std::vector<std::string>{"file", "dir ."}));
}

TEST_F(RetainStore, ASaveWhoseSyncFailedIsNotRotated) {
  set_env("PLC_RETAIN_FSYNC", "1");
  sync_spy spy;
  manual_plc plc;
  set_retained({1, 1, 1});
  plc.cycle();
  const bytes complete = read_file(rb_file);
  set_retained({2, 2, 2});
  spy.fail_file_sync = true;
  clock.advance_ms(1001);
  plc.cycle();
  spy.fail_file_sync = false;
  set_retained({3, 3, 3});
  clock.advance_ms(1001);
  plc.cycle();
  EXPECT_EQ(read_file(rb_file_bckp), complete);
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {3, 3, 3}));
}

// Folders a careless host may hand the store. Each case: what the folder
// holds at start, what the start restores, and which valid file must come
// through three saves untouched (the folder never lets the saves rotate or
// rewrite it safely) or be replaced only by newer completed saves.
struct hostile_case {
  std::string name;
  void (*setup)(void);
  bytes restored;
  const char* kept;  // a valid file no save may change; null: saves succeed
  std::string messages;
};

const bytes main_values = {0x11, 0x22, 0x33}, backup_values = {0x44, 0x55, 0x66};
void valid_main(void) { write_file(rb_file, retain_file(identity, main_values)); }
void valid_backup(void) { write_file(rb_file_bckp, retain_file(identity, backup_values)); }

std::vector<hostile_case> hostile_cases() {
  std::vector<hostile_case> cases = {
      {"backup is a directory", [] { valid_main(), fs::create_directory(rb_file_bckp); }, main_values, rb_file,
       "Failed to rename retain file : retain_buffer_file to retain_buffer_file.bak (error *)\n"},
      {"main is a directory", [] { valid_backup(), fs::create_directory(rb_file); }, backup_values, rb_file_bckp,
       "Failed to create retain file : retain_buffer_file\n"},
  };
#ifndef _WIN32
  for (const char* device : {"/dev/null", "/dev/zero"})
    cases.push_back({std::string("main links to ") + device, nullptr, backup_values, nullptr, ""});
  cases[2].setup = [] { valid_backup(), fs::create_symlink("/dev/null", rb_file); };
  cases[3].setup = [] { valid_backup(), fs::create_symlink("/dev/zero", rb_file); };
  cases.push_back({"main is a FIFO", [] { valid_backup(), mkfifo(rb_file, 0600); }, backup_values, nullptr, ""});
  cases.push_back({"backup links to /dev/zero", [] { valid_main(), fs::create_symlink("/dev/zero", rb_file_bckp); },
                   main_values, nullptr, ""});
#endif
  return cases;
}

// The captured text with every error number replaced by '*'.
std::string without_error_numbers(std::string text) {
  for (size_t at = 0; (at = text.find("(error ", at)) != std::string::npos;) {
    size_t digits = at + 7, end = text.find(')', digits);
    text.replace(digits, end - digits, "*");
    at = digits;
  }
  return text;
}

TEST_F(RetainStore, HostileFoldersKeepEveryValidFileAndReportOnce) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rb_file);
    fs::remove_all(rb_file_bckp);
    c.setup();
    const bytes kept_before = c.kept ? read_file(c.kept) : bytes{};
    testing::internal::CaptureStderr();
    {
      manual_plc plc;
      EXPECT_EQ(retained_values(), c.restored);
      for (uint8_t v = 1; v <= 3; ++v) {
        set_retained({v, v, v});
        clock.advance_ms(1001);
        plc.cycle();
      }
    }
    EXPECT_EQ(without_error_numbers(testing::internal::GetCapturedStderr()), c.messages);
    if (c.kept) {
      EXPECT_EQ(read_file(c.kept), kept_before);
      EXPECT_EQ(restore(), c.restored);
    } else {
      EXPECT_EQ(read_file(rb_file), retain_file(identity, {3, 3, 3})) << "the stopping cycle's save";
      EXPECT_EQ(read_file(rb_file_bckp), retain_file(identity, {3, 3, 3})) << "the one before it";
    }
  }
}

// A folder that is not writable while its files are: no rename, no removal,
// no new file. Simulated, as the tests may run with rights that ignore modes.
struct read_only_folder {
  os_override os;
  read_only_folder() {
    plc_os.file_replace = [](const char*, const char*) { return 0; };
    plc_os.file_remove = [](const char*) { return 0; };
    static decltype(plc_os.file_open_write) real_open = plc_os.file_open_write;
    real_open = os.saved.file_open_write;
    plc_os.file_open_write = [](const char* name) {
      return plc_os.file_kind(name) == PLC_FILE_REGULAR ? real_open(name) : nullptr;
    };
  }
};

// With both files valid at start their order is unknown, so no save is safe;
// with only the backup valid the saves alternate between the two files in
// place, each completed save leaving the other file one save behind.
TEST_F(RetainStore, AFolderThatIsNotWritableNeverLosesTheLastTwoSaves) {
  valid_main();
  valid_backup();
  {
    testing::internal::CaptureStderr();
    read_only_folder folder;
    manual_plc plc;
    set_retained({1, 1, 1});
    clock.advance_ms(1001);
    plc.cycle();
    plc.stop();
    EXPECT_EQ(without_error_numbers(testing::internal::GetCapturedStderr()),
              "Failed to rename retain file : retain_buffer_file to retain_buffer_file.bak (error *)\n");
  }
  EXPECT_EQ(read_file(rb_file), retain_file(identity, main_values));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(identity, backup_values));

  write_file(rb_file, {1, 2, 3});
  read_only_folder folder;
  manual_plc plc;
  EXPECT_EQ(retained_values(), backup_values);
  const char* written[] = {rb_file, rb_file_bckp, rb_file, rb_file_bckp};
  for (uint8_t v = 1; v <= 4; ++v) {
    set_retained({v, v, v});
    clock.advance_ms(1001);
    plc.cycle();
    EXPECT_EQ(read_file(written[v - 1]), retain_file(identity, {v, v, v})) << "save " << int(v);
    uint8_t before = static_cast<uint8_t>(v - 1);
    EXPECT_EQ(read_file(written[v % 2]),
              before ? retain_file(identity, {before, before, before}) : retain_file(identity, backup_values));
  }
}

// A full disk: the save that cannot be written is reported (once) and does
// not count; the backup keeps the last completed save until one succeeds.
TEST_F(RetainStore, AFailedWriteIsReportedOnceAndTheNextSaveRecovers) {
  manual_plc plc;
  set_retained({1, 1, 1});
  plc.cycle();
  const bytes first = read_file(rb_file);
  {
    os_override os;
    plc_os.file_flush = [](std::FILE*) { return 0; };
    plc_os.last_error = [] { return 28; };
    testing::internal::CaptureStderr();
    for (uint8_t v = 2; v <= 3; ++v) {
      set_retained({v, v, v});
      clock.advance_ms(1001);
      plc.cycle();
      EXPECT_EQ(read_file(rb_file_bckp), first);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write retain file : retain_buffer_file (error 28)\n");
  }
  set_retained({4, 4, 4});
  clock.advance_ms(1001);
  plc.cycle();
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {4, 4, 4}));
  EXPECT_EQ(read_file(rb_file_bckp), first);
}

// The start check passes over a file of another length than a save of this
// build, by its length: a huge main file is not read through, and the
// backup is restored.
TEST_F(RetainStore, TheStartCheckPassesOverAFileOfAnotherLength) {
  valid_backup();
  { std::ofstream(rb_file, std::ios::binary).put(1); }
  fs::resize_file(rb_file, uintmax_t{1} << 30);
  config_init__();
  InitRetain();
  EXPECT_EQ(CheckRetainFile(rb_file), 0);
  CleanupRetain();
  EXPECT_EQ(restore(), backup_values);
  bytes longer = retain_file(identity, main_values);
  longer.push_back(0);
  write_file(rb_file, longer);
  EXPECT_EQ(restore(), backup_values) << "one byte more than a save is not a save";
}

// After 2038-01-19 03:14:07 UTC the 32-bit seconds are negative: the first
// check after loading still finds a save due, and later saves keep to one a
// second across the wrap.
TEST_F(RetainStore, SavesKeepTheirPaceAcrossTheSecondsWrap) {
  clock.set_ms((int64_t{1} << 31) * 1000 + 5000);
  manual_plc plc;
  set_retained({1, 1, 1});
  plc.cycle();
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {1, 1, 1})) << "never saved: due";
  last_save = {0, 0};
  clock.set_ms((int64_t{1} << 31) * 1000 - 500);
  plc.cycle();
  for (int step = 1; step <= 3; ++step) {
    set_retained({static_cast<uint8_t>(step + 1), 0, 0});
    clock.advance_ms(600);
    plc.cycle();
  }
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {3, 0, 0})) << "saves at +1.2 s only";
}

}  // namespace
