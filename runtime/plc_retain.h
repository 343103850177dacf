// The retain store: the retain file with its build identity and CRC-32
// trailer, the check at start that picks the main file or its backup, the
// save throttle and the save itself.
//
// File layout (integers unsigned 32-bit little-endian): data size D, identity
// size H, H identity bytes, D data bytes, CRC-32 of everything before it.
//
// plc_retain_step drives the store at start, in every cycle and at stop.
// All operations run on one thread at a time: the start check and restore on
// the thread of startPLC before the cycle thread exists, the throttle on the
// cycle thread, the saves on the retain writer's thread (plc_retain_writer),
// the cleanup after both have ended.
#pragma once

#include <cstdint>
#include <cstdio>

#include "PLC_Quelvarinto.h"
#include "iec_types.h"

struct retain_info_t {
  uint32_t data_size;    // bytes of retained data (GetRetainSize)
  uint32_t hash_size;    // build identity bytes: strlen(PLC_ID) / 2
  uint8_t* hash;         // the identity bytes; allocated at start, freed at stop
  uint32_t header_size;  // hash_size + 8: where the data region begins
  uint32_t header_crc;   // CRC-32 of the header as a save writes it
};

PLC_API retain_info_t retain_info;
// Running CRC-32 of the file being saved.
PLC_API uint32_t retain_crc;
// The one open retain stream: read from a passed start check until the first
// save begins, written from the beginning to the end of a save.
PLC_API std::FILE* retain_buffer;
// Wall-clock time of the last save decision; zero at load, kept across runs.
PLC_API iec_time last_save;
PLC_API const char rb_file[];       // "retain_buffer_file"
PLC_API const char rb_file_bckp[];  // "retain_buffer_file.bak"
// Reflected CRC-32, polynomial 0xEDB88320.
PLC_API const uint32_t crc32_table[256];

// CRC-32 of `length` bytes continued from `previous` (0 starts a new CRC).
PLC_API uint32_t GenerateCRC32Sum(const void* bytes, uint32_t length, uint32_t previous);
// 1 when the bytes from the stream's position to its end carry a valid
// CRC-32 trailer, whatever their number (CheckRetainFile checks a file's
// length first); a read error counts as invalid.
PLC_API int CheckFileCRC(std::FILE* file);
// 1 when the open file's identity equals this build's.
PLC_API int CheckFilehash(void);
PLC_API void InitRetain(void);
PLC_API void CleanupRetain(void);
// 1, with the stream left open in retain_buffer, when the file is valid for
// this build.
PLC_API int CheckRetainFile(const char* name);
// The start check: 1 when there is nothing to restore or a valid file is open.
PLC_API int CheckRetainBuffer(void);
// After a passed start check: the file it opened (rb_file or rb_file_bckp),
// null when there was nothing to restore; and when it opened the backup,
// why the main file was passed over ("missing", "CRC mismatch", ...).
const char* retain_restored_from(void);
const char* retain_main_problem(void);
// The save throttle: 1 when more than a second has passed since the last
// save, or the PLC is stopping.
PLC_API int RetainSaveNeeded(void);
// The same, for the cycle's own retain step (no call through the export).
bool retain_save_due(void);
// Begins a save when one is due.
PLC_API void InValidateRetainBuffer(void);
// Begins a save now: rotates a complete main file to the backup name and
// writes the header of the new one.
void retain_begin_save(void);
// Writes `count` bytes at data offset `offset` of the save in progress.
PLC_API void Retain(uint32_t offset, uint32_t count, void* bytes);
// Reads `count` bytes at data offset `offset` of the validated file.
PLC_API void Remind(uint32_t offset, uint32_t count, void* destination);
// Ends the save in progress with its CRC trailer.
PLC_API void ValidateRetainBuffer(void);
