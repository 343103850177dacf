// The retain store.
//
// What must stay true: at every start the restored data is that of the last
// or the one-before-last completed save, whatever crashes came before and
// whatever the folder holds. A save is complete once its trailer is written
// and the stream closed without error; an incomplete file fails the CRC check.
// The start check reads the main file first, then the backup.
//
// So the store keeps, for each of the two names, what it knows the file holds
// (`copy_state`), and a save only writes where that promise survives both a
// crash in the middle and a restart after completion:
//  1. rotation, the normal way: the main file becomes the backup and a fresh
//     main file is written. Needs a main file holding the last or the
//     one-before-last save.
//  2. otherwise (the rotation failed: a backup that is a directory, a folder
//     that is not writable), the backup rewritten in place. Needs a main file
//     holding the last save, so that it is one save behind, never two, once
//     the backup is complete.
//  3. otherwise the main file rewritten in place. Needs a backup holding the
//     last or the one-before-last save, or no completed save anywhere.
// When none applies the save is skipped. In a healthy folder only 1, and 3
// after a save that did not complete, ever happen.
//
// Only a regular file counts: the opens refuse devices, FIFOs and
// directories without blocking, and the start check reads no more than a
// save of this build writes. A main entry that is neither a regular file nor
// a directory (a link to a device, a FIFO) holds no save; it is removed
// before the main file is written in place.
//
// Each kind of failure (rename, create, write) is printed once per run on
// standard error.
//
// With PLC_RETAIN_FSYNC=1 (read at start) every completed save is also made
// durable: the file's data is synced before close and the directory after.
//
// A save writes the variables at consecutive offsets, so the stream position
// is tracked and a seek (which flushes the stream buffer) is made only when a
// write does not continue where the last one ended.
#include "plc_retain.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "PLC_Quelvarinto.h"
#include "byte_order.h"
#include "plc_clock.h"
#include "plc_debugger.h"
#include "plc_log.h"
#include "plc_main.h"
#include "plc_platform.h"

namespace {

constexpr uint32_t CRC32_RESIDUE = 0x2144DF1C;  // CRC-32 of any message followed by its own CRC

constexpr uint32_t crc32_entry(uint32_t index) {
  for (int bit = 0; bit < 8; ++bit) index = (index & 1) ? (index >> 1) ^ 0xEDB88320u : index >> 1;
  return index;
}

uint32_t crc32_step(uint32_t reg, uint8_t byte) { return (reg >> 8) ^ crc32_table[(reg ^ byte) & 0xFF]; }

// The identity bytes could not be allocated: this run neither restores nor
// saves, so the files written by runs that had their identity stay intact.
bool identity_missing = false;
bool durable_saves = false;

// What a file is known to hold, among the completed saves of this build.
enum copy_state {
  HOLDS_NOTHING,  // no completed save (missing, invalid, being written)
  HOLDS_LAST,     // the last completed save
  HOLDS_RECENT,   // the last or the one-before-last
  HOLDS_OLDER,    // a completed save, possibly older still, or unknown
};

struct {
  copy_state main, backup;
} known;

// After another save completed, what the other file holds is one save older.
copy_state one_save_older(copy_state state) {
  if (state == HOLDS_LAST) return HOLDS_RECENT;
  return state == HOLDS_RECENT ? HOLDS_OLDER : state;
}

// The save in progress, if any.
struct {
  bool open;
  bool failed;  // some write failed: the file must not count as complete
  int error;    // the first failure's code
  const char* name;
  copy_state* state;  // known.main or known.backup
  uint32_t position;
  uint32_t end;
} save;

enum failure_kind { FAILED_RENAME, FAILED_CREATE, FAILED_WRITE, FAILURE_KINDS };
bool reported[FAILURE_KINDS];

// On standard error and as a warning in the log, where a host looks.
void report_once(failure_kind kind, const char* name, int error) {
  if (reported[kind]) return;
  reported[kind] = true;
  char text[160];
  if (kind == FAILED_CREATE)
    snprintf(text, sizeof text, "Failed to create retain file : %s", name);
  else if (kind == FAILED_RENAME)
    snprintf(text, sizeof text, "Failed to rename retain file : %s to %s (error %d)", rb_file, rb_file_bckp, error);
  else
    snprintf(text, sizeof text, "Failed to write retain file : %s (error %d)", name, error);
  fprintf(stderr, "%s\n", text);
  LogMessage(1, text, static_cast<uint32_t>(strlen(text)));
}

void close_retain_stream(void) {
  if (retain_buffer) plc_os.file_close(retain_buffer);
  retain_buffer = nullptr;
  save.open = false;
}

void write_failed(int error) {
  if (!save.failed) save.error = error;
  save.failed = true;
}

void save_write(uint32_t position, const void* bytes, uint32_t count) {
  if (position != save.position && fseek(retain_buffer, static_cast<long>(position), SEEK_SET) != 0)
    write_failed(errno);
  if (fwrite(bytes, 1, count, retain_buffer) != count) write_failed(errno);
  save.position = position + count;
  if (save.position > save.end) save.end = save.position;
}

// The header's first eight bytes: data size and identity size.
void header_sizes(uint8_t out[8]) {
  put_le32(out, retain_info.data_size);
  put_le32(out + 4, retain_info.hash_size);
}

bool read_durable_setting(void) {
  const char* text = getenv("PLC_RETAIN_FSYNC");
  return text && atoi(text) != 0;
}

uint8_t* parse_identity(const char* id, uint32_t count) {
  uint8_t* bytes = static_cast<uint8_t*>(malloc(count));
  if (!bytes) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    // Only the pair itself: the conversion would skip white space beyond it.
    char pair[3] = {id[size_t{2} * i], id[size_t{2} * i + 1], '\0'};
    unsigned int value = 0;
    sscanf(pair, "%02X", &value);
    bytes[i] = static_cast<uint8_t>(value);
  }
  return bytes;
}

}  // namespace

#define CRC_4(n) crc32_entry(n), crc32_entry(n + 1), crc32_entry(n + 2), crc32_entry(n + 3)
#define CRC_16(n) CRC_4(n), CRC_4(n + 4), CRC_4(n + 8), CRC_4(n + 12)
#define CRC_64(n) CRC_16(n), CRC_16(n + 16), CRC_16(n + 32), CRC_16(n + 48)
const uint32_t crc32_table[256] = {CRC_64(0), CRC_64(64), CRC_64(128), CRC_64(192)};
#undef CRC_64
#undef CRC_16
#undef CRC_4

retain_info_t retain_info = {0, 0, nullptr, 8, 0};
uint32_t retain_crc = 0;
std::FILE* retain_buffer = nullptr;
iec_time last_save = {0, 0};
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";

uint32_t GenerateCRC32Sum(const void* bytes, uint32_t length, uint32_t previous) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t reg = ~previous;
  for (uint32_t i = 0; i < length; ++i) reg = crc32_step(reg, p[i]);
  return ~reg;
}

int CheckFileCRC(std::FILE* file) {
  uint32_t reg = ~0u;
  for (int c; (c = getc(file)) != EOF;) reg = crc32_step(reg, static_cast<uint8_t>(c));
  return !ferror(file) && ~reg == CRC32_RESIDUE;
}

int CheckFilehash(void) {
  std::FILE* file = retain_buffer;
  if (!file) return 0;
  rewind(file);
  uint8_t word[4];
  if (fseek(file, 4, SEEK_SET) != 0 || fread(word, 1, 4, file) != 4) return 0;
  if (get_le32(word) != retain_info.hash_size) return 0;
  for (uint32_t i = 0; i < retain_info.hash_size; ++i)
    if (getc(file) != retain_info.hash[i]) return 0;
  return 1;
}

void InitRetain(void) {
  free(retain_info.hash);
  retain_info.data_size = GetRetainSize();
  uint32_t count = PLC_ID ? static_cast<uint32_t>(strlen(PLC_ID) / 2) : 0;
  retain_info.hash = count ? parse_identity(PLC_ID, count) : nullptr;
  identity_missing = count && !retain_info.hash;
  retain_info.hash_size = identity_missing ? 0 : count;
  retain_info.header_size = retain_info.hash_size + 8;

  uint8_t sizes[8];
  header_sizes(sizes);
  uint32_t crc = GenerateCRC32Sum(sizes, 8, 0);
  retain_info.header_crc = GenerateCRC32Sum(retain_info.hash, retain_info.hash_size, crc);
  durable_saves = read_durable_setting();
  for (bool& kind : reported) kind = false;
}

// Until the next InitRetain nothing is due: a cycle run by hand after a
// stop saves nothing, as the identity it would write is gone.
void CleanupRetain(void) {
  close_retain_stream();
  free(retain_info.hash);
  retain_info.hash = nullptr;
  retain_info.hash_size = 0;
  retain_info.data_size = 0;
}

namespace {

// A file of another length cannot hold this build's data region (a restore
// from it would read past its data, into the trailer or beyond the end), so
// such a file is passed over unread. Leaves the stream at its start.
bool holds_one_save(std::FILE* file) {
  uint64_t expected = uint64_t{retain_info.header_size} + retain_info.data_size + 4;
  if (fseek(file, 0, SEEK_END) != 0) return false;
  long length = ftell(file);
  rewind(file);
  return length >= 0 && static_cast<uint64_t>(length) == expected;
}

const char* restored_from = nullptr;  // of the last start check
const char* main_problem = nullptr;   // why that check passed over the main file
const char* check_problem = nullptr;  // why the last CheckRetainFile refused its file

const char* unopened_problem(const char* name) {
  switch (plc_os.file_kind(name)) {
    case PLC_FILE_ABSENT: return "missing";
    case PLC_FILE_DIRECTORY: return "a directory";
    case PLC_FILE_OTHER: return "not a regular file";
    default: return "unreadable";
  }
}

const char* content_problem(std::FILE* file) {
  if (!holds_one_save(file)) return "wrong size";
  if (!CheckFileCRC(file)) return "CRC mismatch";
  return CheckFilehash() ? nullptr : "another build's identity";
}

}  // namespace

const char* retain_restored_from(void) { return restored_from; }
const char* retain_main_problem(void) { return main_problem; }

int CheckRetainFile(const char* name) {
  close_retain_stream();
  retain_buffer = plc_os.file_open_read(name);
  check_problem = retain_buffer ? content_problem(retain_buffer) : unopened_problem(name);
  if (!check_problem) return 1;
  close_retain_stream();
  return 0;
}

// What a passed start check tells of the files: the main file may be the
// last save or the one before (the last may sit in a backup it was written
// into in place); the backup, when it is the one read, likewise. A backup
// not read may be older.
int CheckRetainBuffer(void) {
  close_retain_stream();
  known = {HOLDS_NOTHING, HOLDS_NOTHING};
  restored_from = main_problem = nullptr;
  if (retain_info.data_size == 0) return 1;
  if (identity_missing) return 0;
  if (CheckRetainFile(rb_file)) {
    known = {HOLDS_RECENT, HOLDS_OLDER};
    restored_from = rb_file;
    return 1;
  }
  main_problem = check_problem;
  if (!CheckRetainFile(rb_file_bckp)) return 0;
  known.backup = HOLDS_RECENT;
  restored_from = rb_file_bckp;
  return 1;
}

namespace {

// Times compared as their 8 bytes: one comparison where the fields would
// take two.
uint64_t time_bits(iec_time t) {
  uint64_t bits;
  memcpy(&bits, &t, sizeof bits);
  return bits;
}

// Apart, so that the cycle's usual path keeps its reading in a register.
[[gnu::noinline]] iec_time clock_now(void) {
  iec_time now;
  PLC_GetTime(&now);
  return now;
}

// The time the throttle reads. __CURRENT_TIME is the clock's reading at the
// start of the cycle when it moved since the last look (the timer's wake-up
// read it; a caller that runs cycles by hand set it), so the cycle reads the
// clock once. When it stands still, a caller runs cycles without setting it
// (or two wake-ups fell in one millisecond), and the clock is read.
iec_time throttle_now(void) {
  static iec_time last_seen = {0, 0};
  iec_time now = __CURRENT_TIME;
  if (time_bits(now) == time_bits(last_seen)) return clock_now();
  last_seen = now;
  return now;
}

}  // namespace

// last_save zero is "never saved": the first check after loading finds a save
// due whatever the clock reads. The stop request is ForceSaveRetainReq's,
// read here without the call through the export.
bool retain_save_due(void) {
  if (retain_info.data_size == 0 || identity_missing) return false;
  iec_time now = throttle_now();
  bool due = time_bits(last_save) == 0 || time_ns(time_sub(now, last_save)) > IEC_NSEC_PER_SEC || plc_shutdown_load();
  if (due) last_save = now;
  return due;
}

int RetainSaveNeeded(void) { return retain_save_due() ? 1 : 0; }

namespace {

bool recent(copy_state state) { return state == HOLDS_LAST || state == HOLDS_RECENT; }

bool rotate(void) {
  if (!recent(known.main)) return false;
  if (!plc_os.file_replace(rb_file, rb_file_bckp)) {
    report_once(FAILED_RENAME, rb_file, plc_os.last_error());
    return false;
  }
  known.backup = known.main;
  known.main = HOLDS_NOTHING;
  return true;
}

// Opens `name` for the save; what it held is lost from here on.
bool open_target(const char* name, copy_state* state) {
  *state = HOLDS_NOTHING;
  retain_buffer = plc_os.file_open_write(name);
  if (!retain_buffer) {
    report_once(FAILED_CREATE, name, plc_os.last_error());
    return false;
  }
  save = {true, false, 0, name, state, 0, 0};
  return true;
}

bool open_main_in_place(void) {
  if (plc_os.file_kind(rb_file) == PLC_FILE_OTHER) plc_os.file_remove(rb_file);
  return open_target(rb_file, &known.main);
}

// The rules of the header, in their order.
bool open_save_target(void) {
  if (rotate()) return open_target(rb_file, &known.main);
  if (known.main == HOLDS_LAST && open_target(rb_file_bckp, &known.backup)) return true;
  bool nothing_to_lose = known.main == HOLDS_NOTHING && known.backup == HOLDS_NOTHING;
  if (recent(known.backup) || nothing_to_lose) return open_main_in_place();
  return false;
}

}  // namespace

void InValidateRetainBuffer(void) {
  if (RetainSaveNeeded()) retain_begin_save();
}

void retain_begin_save(void) {
  close_retain_stream();
  retain_crc = retain_info.header_crc;
  if (!open_save_target()) return;
  uint8_t sizes[8];
  header_sizes(sizes);
  save_write(0, sizes, 8);
  if (retain_info.hash_size) save_write(8, retain_info.hash, retain_info.hash_size);
}

void Retain(uint32_t offset, uint32_t count, void* bytes) {
  if (!save.open) return;
  retain_crc = GenerateCRC32Sum(bytes, count, retain_crc);
  save_write(retain_info.header_size + offset, bytes, count);
}

void Remind(uint32_t offset, uint32_t count, void* destination) {
  if (!retain_buffer || save.open) return;
  if (fseek(retain_buffer, static_cast<long>(retain_info.header_size) + static_cast<long>(offset), SEEK_SET) == 0)
    fread(destination, 1, count, retain_buffer);
}

namespace {

// Flushes, syncs when durable, and closes: true when all of it succeeded.
bool finish_save_file(void) {
  if (!save.failed && !plc_os.file_flush(retain_buffer)) write_failed(plc_os.last_error());
  if (!save.failed && durable_saves && !plc_os.file_sync(retain_buffer)) write_failed(plc_os.last_error());
  if (!save.failed && ferror(retain_buffer)) write_failed(EIO);
  std::FILE* file = retain_buffer;
  retain_buffer = nullptr;
  if (!plc_os.file_close(file) && !save.failed) write_failed(plc_os.last_error());
  return !save.failed;
}

}  // namespace

void ValidateRetainBuffer(void) {
  if (!save.open) {
    close_retain_stream();  // a read stream that no save closed
    return;
  }
  uint8_t trailer[4];
  put_le32(trailer, retain_crc);
  save_write(save.end, trailer, 4);
  bool complete = finish_save_file();
  save.open = false;
  if (!complete) {
    report_once(FAILED_WRITE, save.name, save.error);
    return;
  }
  copy_state* other = save.state == &known.main ? &known.backup : &known.main;
  *other = one_save_older(*other);
  *save.state = HOLDS_LAST;
  if (durable_saves) plc_os.dir_sync(".");
}
