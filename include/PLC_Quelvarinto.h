/* PLC_Quelvarinto: the interface a host process uses to drive the PLC.
 *
 * The library runs one IEC 61131-3 application on a cycle thread of its own.
 * A host sets PLC_ID, calls startPLC, then from threads of its own pulls
 * traces, selects and forces variables, reads the logs, serves Python
 * requests, and finally calls stopPLC. Every name here is a plain C export
 * (cdecl on 32-bit Windows); a host that loads the library at run time can
 * type its function pointers as decltype(&startPLC).
 *
 * Variables are addressed by index (0 to 129); the listing
 * "PLC_Quelvarinto.variables.csv" beside the library gives each index its
 * path, IEC type and whether it is retained.
 *
 * Single-reader rules: at most one host thread at a time may be the trace
 * reader (GetDebugData/FreeDebugData), and at most one the Python iterator
 * (PythonIterator). Other calls may come from any host thread. */
#ifndef PLC_QUELVARINTO_H
#define PLC_QUELVARINTO_H

#include <stdint.h>

#ifdef __cplusplus
#define PLC_EXTERN extern "C"
#else
#define PLC_EXTERN extern
#endif

#if defined(_WIN32)
#if defined(PLC_BUILDING_LIBRARY) || defined(PLC_STATIC)
#define PLC_API PLC_EXTERN __declspec(dllexport)
#else
#define PLC_API PLC_EXTERN __declspec(dllimport)
#endif
#else
#define PLC_API PLC_EXTERN __attribute__((visibility("default")))
#endif

/* Bytes of the trace buffer: the values selected for one trace must fit in
 * it (a STRING counts 127 bytes). */
#define PLC_TRACE_BUFFER_SIZE 256

/* Bytes that hold any text GetRetainRestored gives, its NUL included. */
#define PLC_RETAIN_TEXT_SIZE 128

/* Seconds, then nanoseconds (0 to 999,999,999 when normalised). */
typedef struct iec_time {
  int32_t sec;
  int32_t nsec;
} iec_time;

/* Cycle statistics since the last startPLC, on the monotonic clock. Lateness
 * is the wake-up's distance from the timer's grid point; an overrun is a
 * cycle that started after the following expiry was already due. */
typedef struct PLC_CycleStats {
  uint32_t cycles;
  uint32_t overruns;
  int64_t latency_min_ns;
  int64_t latency_max_ns;
  int64_t latency_mean_ns;
  int64_t exec_min_ns;
  int64_t exec_max_ns;
  int64_t exec_mean_ns;
} PLC_CycleStats;

/* Lifecycle */

/* Build identifier as hexadecimal text; set before startPLC. Its bytes enter
 * the retain file's header, so a file from another build is not restored. */
PLC_API char* PLC_ID;
/* The cycle's period in nanoseconds, compiled in with the application;
 * startPLC makes 0 into 1 ms. Hosts only read it. */
PLC_API uint64_t common_ticktime__;

/* Starts the PLC: creates its objects, restores retained values, starts the
 * cycle thread and, once it is ready, arms the timer one tick ahead, then
 * returns. 0 started; 1 failed, or already running (nothing changes). Any
 * host thread. */
PLC_API int startPLC(int argc, char** argv);
/* Stops the cycle after one last cycle (which saves the retained values),
 * wakes every waiting reader and closes the PLC's objects. Blocks until the
 * cycle thread has ended. Returns the platform's result of closing the cycle
 * thread's handle: non-zero when it was closed, 0 when none was open. */
PLC_API int stopPLC(void);
/* 0 while the PLC runs, 1 from its last cycle on (that cycle forces a
 * retain save) until the next start. */
PLC_API int ForceSaveRetainReq(void);
/* The wall clock at millisecond resolution. Any thread; never blocks. */
PLC_API void PLC_GetTime(iec_time* out);
/* Reprograms the cycle timer: first expiry after delay_ns, then every
 * period_ns (at least 1 ms). Any thread; never blocks. */
PLC_API void PLC_SetTimer(int64_t delay_ns, uint64_t period_ns);
/* Locks the cycle to an external periodic event: call at each event with the
 * wanted phase of the cycle in percent. One calling thread at a time. */
PLC_API void align_tick(int32_t sync_phase_percent);
/* Copies a consistent snapshot of the cycle statistics; 0, or 1 when out is
 * null. Any thread; never blocks the cycle. */
PLC_API int GetCycleStats(PLC_CycleStats* out);
/* Which retain file the running PLC's start restored, as one line for the
 * host to show or log: copies the line into text, NUL-terminated and cut to
 * capacity - 1 characters, and returns the log level it belongs to.
 * 2: "retain restored from retain_buffer_file"; 1: "retain restored from
 * retain_buffer_file.bak (main file invalid: REASON)"; 0 with an empty text
 * when the start restored nothing or the PLC is not running. -1, nothing
 * written, for a null text or a capacity of 0. Any host thread, but not
 * during startPLC or stopPLC. The library does not log the line. */
PLC_API int GetRetainRestored(char* text, uint32_t capacity);
/* The library's version, "MAJOR.MINOR.PATCH"; a static text. Any thread. */
PLC_API const char* PLC_GetVersion(void);

/* Debugger: selection, forcing and traces */

/* Takes the debug section, blocking until the cycle is out of it. With
 * disable 0 tracing is on and the caller holds the section until exactly one
 * resumeDebug; otherwise tracing is off and the section is left at once.
 * Returns 0. One holder at a time: a second suspendDebug(0) by the holder
 * waits for itself. */
PLC_API int suspendDebug(int disable);
/* Turns tracing on and leaves the debug section taken by suspendDebug(0);
 * the release result (non-zero when released). */
PLC_API int resumeDebug(void);
/* Inside suspendDebug/resumeDebug: selects variable `index` for the trace;
 * with a non-null `force` (the value in the variable's type and size) also
 * forces it. While the PLC runs the cycle applies the change before its next
 * program run (one made while the program runs: before that cycle's trace);
 * stopped, at once. Indices out of range are ignored. The values selected
 * should fit the trace buffer (PLC_TRACE_BUFFER_SIZE, a STRING counting 127
 * bytes): a row that does not fit behind the rows before it is left out of
 * the trace. */
PLC_API void RegisterDebugVariable(uint32_t index, void* force);
/* Inside suspendDebug/resumeDebug: clears every selection and force. */
PLC_API void ResetDebugVariables(void);
/* Trace reader only: blocks until the cycle hands over a trace, then gives its
 * tick, size and buffer (the selected variables in index order, each at its
 * type's size; a STRING as its length byte and the characters in use) and
 * returns 0. The buffer stays the host's until FreeDebugData, and the cycle
 * makes no trace meanwhile. At stop a waiting reader gets one empty trace
 * (size 0); after it, and whenever the wait fails, the result is 1. A null
 * output pointer: 1 at once, taking nothing. */
PLC_API int GetDebugData(uint32_t* tick, uint32_t* size, void** buffer);
/* Trace reader only: hands the trace buffer back to the cycle. Returns the
 * buffer's previous state: 1 busy (handed back), 0 already free. */
PLC_API uint32_t FreeDebugData(void);

/* Logs: four levels (0 to 3), any thread, never blocking */

/* Appends a message to a level's ring: 1 logged, 0 refused (too long: an
 * error goes to level 0 instead; a level above 3). */
PLC_API int32_t LogMessage(uint8_t level, const char* message, uint32_t length);
/* Messages logged to the level since load or the last reset. */
PLC_API uint32_t GetLogCount(uint8_t level);
/* Message `index` of a level: copies at most `capacity` bytes of its text to
 * dest, gives its tick and time, returns its full size; 0 with nothing
 * written when it is not (or no longer) available. */
PLC_API uint32_t GetLogMessage(uint8_t level, uint32_t index, char* dest, uint32_t capacity, uint32_t* tick_out,
                               int32_t* sec_out, int32_t* nsec_out);
/* Empties every level. */
PLC_API void ResetLogCount(void);

/* Python bridge */

/* Python iterator only: stores the answer to the previous script (null: an
 * empty answer), then blocks until a block queues the next script and
 * returns it NUL-terminated with the requesting block in *block_out; the text
 * stays valid until the next call. Null when the PLC is stopping, and at once
 * (changing nothing) while another thread is inside PythonIterator. */
PLC_API char* PythonIterator(const char* answer_text, void** block_out);

#endif
