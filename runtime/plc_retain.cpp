// The retain store.
//
// What must stay true: at every start the restored data is that of the last
// or the one-before-last completed save, whatever crashes came before. A save
// is written under the main name and is complete once its trailer is written
// and the stream closed without error; an incomplete main file fails the CRC
// check. So the backup must always hold a completed save while the main file
// is being rewritten: the main file is rotated to the backup name only when
// it is known complete (validated at start, or completed by this run);
// otherwise it is rewritten in place and the backup is kept.
//
// With PLC_RETAIN_FSYNC=1 (read at start) every completed save is also made
// durable: the file's data is synced before close and the directory after the
// rotation and creation.
//
// A save writes the variables at consecutive offsets, so the stream position
// is tracked and a seek (which flushes the stream buffer) is made only when a
// write does not continue where the last one ended.
#include "plc_retain.h"

#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "plc_debugger.h"
#include "PLC_Quelvarinto.h"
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
// rb_file holds a completed save of this build.
bool main_file_complete = false;

// The save in progress, if any.
struct {
  bool open;
  bool failed;  // some write failed: the file must not count as complete
  uint32_t position;
  uint32_t end;
} save;

void close_retain_stream(void) {
  if (retain_buffer) fclose(retain_buffer);
  retain_buffer = nullptr;
  save.open = false;
}

void save_write(uint32_t position, const void* bytes, uint32_t count) {
  if (position != save.position && fseek(retain_buffer, static_cast<long>(position), SEEK_SET) != 0)
    save.failed = true;
  if (fwrite(bytes, 1, count, retain_buffer) != count) save.failed = true;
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
    char pair[3] = {id[2 * i], id[2 * i + 1], '\0'};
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
  if (ferror(file)) return 0;
  return ~reg == CRC32_RESIDUE;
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
}

void CleanupRetain(void) {
  close_retain_stream();
  free(retain_info.hash);
  retain_info.hash = nullptr;
}

int CheckRetainFile(const char* name) {
  close_retain_stream();
  retain_buffer = fopen(name, "rb");
  if (!retain_buffer) return 0;
  // A file of another length cannot hold this build's data region: a restore
  // from it would read past its data, into the trailer or beyond the end.
  long complete_size = 12L + retain_info.hash_size + retain_info.data_size;
  if (CheckFileCRC(retain_buffer) && ftell(retain_buffer) == complete_size && CheckFilehash()) return 1;
  close_retain_stream();
  return 0;
}

int CheckRetainBuffer(void) {
  close_retain_stream();
  main_file_complete = false;
  if (retain_info.data_size == 0) return 1;
  if (identity_missing) return 0;
  if (CheckRetainFile(rb_file)) {
    main_file_complete = true;
    return 1;
  }
  return CheckRetainFile(rb_file_bckp);
}

int RetainSaveNeeded(void) {
  if (retain_info.data_size == 0 || identity_missing) return 0;
  iec_time now;
  PLC_GetTime(&now);
  iec_time elapsed = time_sub(now, last_save);
  if (elapsed.sec + elapsed.nsec * 1e-9 > 1.0 || ForceSaveRetainReq()) {
    last_save = now;
    return 1;
  }
  return 0;
}

void InValidateRetainBuffer(void) {
  if (!RetainSaveNeeded()) return;
  close_retain_stream();
  if (main_file_complete) plc_os.file_replace(rb_file, rb_file_bckp);
  main_file_complete = false;
  retain_crc = retain_info.header_crc;
  retain_buffer = fopen(rb_file, "wb+");
  if (!retain_buffer) {
    fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
    return;
  }
  save = {true, false, 0, 0};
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
  if (fseek(retain_buffer, static_cast<long>(retain_info.header_size + offset), SEEK_SET) == 0)
    fread(destination, 1, count, retain_buffer);
}

void ValidateRetainBuffer(void) {
  if (!save.open) {
    close_retain_stream();  // a read stream that no save closed
    return;
  }
  uint8_t trailer[4];
  put_le32(trailer, retain_crc);
  save_write(save.end, trailer, 4);
  bool complete = !save.failed && fflush(retain_buffer) == 0;
  if (complete && durable_saves) complete = plc_os.file_sync(retain_buffer) != 0;
  complete = !ferror(retain_buffer) && complete;
  complete = fclose(retain_buffer) == 0 && complete;
  retain_buffer = nullptr;
  save.open = false;
  main_file_complete = complete;
  if (complete && durable_saves) plc_os.dir_sync(".");
}
