// The updater library's log: printf-style lines handed to up to two sinks that the
// host installs, and two logs for request and answer bodies, one of which hides the
// values of chosen JSON keys. Nothing here reports failure.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

// A sink receives one NUL-terminated text per call.
typedef void (*KeLogSink)(const char *text);

// Switches the host writes directly. After each message sink 1 (sink 2) also
// receives "\n" while its switch is on; with ke_log_thread_ids every message starts
// with "[Thread %x] " and the calling thread's id.
extern std::atomic<bool> ke_log_sink_newline;
extern std::atomic<bool> ke_log_sink2_newline;
extern std::atomic<bool> ke_log_thread_ids;

// One rule of the masked payload log: the value of the JSON key `name` is replaced
// whole (divisor below 2) or shows only its first part (divisor 2 or more).
struct KeLogMask
{
  const char *name;
  int32_t divisor;
};

void ke_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ke_log_v(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// Both swap under the log lock and return the previous sink; null removes the sink.
KeLogSink ke_set_log_sink(KeLogSink sink);
KeLogSink ke_set_log_sink2(KeLogSink sink);

// Logs up to the first 1024 bytes of a body as text.
void ke_log_payload(const uint8_t *data, uint32_t size);
// Logs a JSON body with the values of the masked keys hidden; without masks it is
// ke_log_payload.
void ke_log_json_payload(const uint8_t *data, uint32_t size, const KeLogMask *masks, uint32_t maskCount);

// The recursive lock every sink call runs under; a sink must not wait for another
// thread that logs. Exposed for code that must keep several lines together.
void ke_log_lock();
void ke_log_unlock();
