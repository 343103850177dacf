// The retain store's start check, restore and first save on arbitrary
// contents of both files and arbitrary PLC_ID texts, against a small model
// of the file format written here: a file is valid for the build when it is
// exactly 12 + H + D bytes, its CRC-32 residue holds and its identity is the
// build's; the main file is preferred, then the backup; nothing is restored
// from an invalid file; the first save rotates only a valid main file to the
// backup, so a valid backup is never replaced by a broken main file.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "PLC_Quelvarinto.h"
#include "fuzz_app.h"
#include "iec_types.h"
#include "plc_clock.h"
#include "plc_debugger.h"
#include "plc_retain.h"
#include "retain_file_model.h"

using bytes = retain_bytes;

namespace {

constexpr uint32_t DATA_SIZE = 140;

// The data region of `file` when it is valid for this build.
std::optional<bytes> valid_data(const std::optional<bytes>& file, const bytes& id) {
  return file ? retain_file_data(*file, id, DATA_SIZE) : std::nullopt;
}

std::optional<bytes> read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::nullopt;
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const char* name, const std::optional<bytes>& content) {
  std::remove(name);
  if (!content) return;
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(content->data()), static_cast<std::streamsize>(content->size()));
}

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "retain model mismatch: %s\n", what);
  abort();
}

// One file's content from the input: absent, raw bytes, or a well-formed
// file (for this identity or another, of this data size or another) that may
// then have one byte changed or be cut short.
std::optional<bytes> file_from(FuzzedDataProvider& in, const bytes& build_id) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return std::nullopt;
    case 1: return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 400));
    default: break;
  }
  bytes id = in.ConsumeBool() ? build_id : retain_identity(in.ConsumeRandomLengthString(16).c_str());
  size_t length = in.ConsumeBool() ? DATA_SIZE : in.ConsumeIntegralInRange<size_t>(0, 2 * DATA_SIZE);
  bytes data = in.ConsumeBytes<uint8_t>(length);
  data.resize(length);
  bytes file = retain_file_image(id, data);
  if (in.ConsumeBool()) file[in.ConsumeIntegralInRange<size_t>(0, file.size() - 1)] ^= in.ConsumeIntegral<uint8_t>();
  if (in.ConsumeBool()) file.resize(in.ConsumeIntegralInRange<size_t>(0, file.size()));
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool id_null = in.ConsumeBool();
  std::string id_text = in.ConsumeRandomLengthString(64);
  const char* plc_id = id_null ? nullptr : id_text.c_str();
  bytes build_id = retain_identity(plc_id);
  std::optional<bytes> main_file = file_from(in, build_id);
  std::optional<bytes> backup = file_from(in, build_id);
  write_file(rb_file, main_file);
  write_file(rb_file_bckp, backup);

  PLC_ID = const_cast<char*>(plc_id);
  config_init__();
  bytes initial = fuzz_app_retained();
  uint32_t warnings = GetLogCount(1);
  __init_debug();

  std::optional<bytes> from_main = valid_data(main_file, build_id);
  std::optional<bytes> from_backup = valid_data(backup, build_id);
  bytes expected = from_main ? *from_main : from_backup ? *from_backup : initial;
  check(fuzz_app_retained() == expected, "restored values");
  // The library warns of the defaults alone; which file served, a host asks.
  check(GetLogCount(1) == warnings + (from_main || from_backup ? 0 : 1), "the restore's warning");
  char restored[PLC_RETAIN_TEXT_SIZE];
  check(GetRetainRestored(restored, sizeof restored) == (from_main ? 2 : from_backup ? 1 : 0), "the restored file");

  PLC_shutdown = 1;  // the stopping cycle's save
  __publish_debug();
  PLC_shutdown = 0;
  __cleanup_debug();  // returns once the save is written
  check(read_file(rb_file) == retain_file_image(build_id, expected), "the save");
  check(read_file(rb_file_bckp) == (from_main ? main_file : backup), "the backup after the save");

  PLC_ID = nullptr;
  return 0;
}
