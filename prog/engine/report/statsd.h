// Process-wide statsd client: one UDP datagram per metric, in the dotted-prefix
// format or the tagged format, never blocking the caller.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace statsd
{
inline constexpr int DEFAULT_PORT = 20011;

// Receives the client's diagnostics. Slot order is part of the contract; the
// client never deletes a logger.
class ILogger
{
public:
  virtual void logError(const char *format, va_list args) = 0;
  virtual void logInfo(const char *format, va_list args) = 0;

protected:
  ~ILogger() = default;
};

// A tag whose name or value is null or empty is left out of the line.
struct Tag
{
  const char *name = nullptr;
  const char *value = nullptr;
};

struct TagList
{
  const Tag *tags = nullptr;
  size_t count = 0;
};

// Starts the client: takes a use of the socket layer, opens a non-blocking UDP
// socket, sets the prefix ("part1.part2." from the null-ended `prefix_parts`) and
// connects to `server_host`:`port` (looked up here, on the calling thread). With a
// non-null `env` the tag values are stored and every later metric uses the tagged
// format. True when already started. Main thread only.
bool init_impl(ILogger *logger, const char **prefix_parts, const char *server_host, int port, const char *env,
               const char *circuit, const char *application, const char *platform, const char *project, const char *host);
// The same start with the server looked up on a thread of its own: metrics sent
// meanwhile (from the main thread only) wait in a queue of 64 lines and leave
// once the address arrives on the main thread.
bool init_async(ILogger *logger, const char **prefix_parts, const char *server_host, int port, const char *env,
                const char *circuit, const char *application, const char *platform, const char *project, const char *host);
// Closes the socket and frees the prefix; the tag values and the format stay.
void shutdown();
// Turns sending on or off.
void enable(bool on);

// Metrics. Every form sends in the tagged format (with the tags given) once a
// start supplied tag values; otherwise the prefix format, which drops the tags.
// The TagList forms send only in the tagged format.
void counter(const char *name, int64_t value, const Tag &tag = {});
void counter(const char *name, int64_t value, const Tag *tags, size_t count);
void counter(const char *name, int64_t value, const TagList &tags);

// A negative gauge is sent as "name:0|g" followed by "name:-N|g": a signed gauge
// line is a relative change to the server, so the reset makes it a set.
void gauge(const char *name, int64_t value, const Tag &tag = {});
void gauge(const char *name, int64_t value, const Tag *tags, size_t count);

// The direction comes from the call and the amount is the value's magnitude:
// gauge_inc sends "+|value|", gauge_dec "-|value|".
void gauge_inc(const char *name, int64_t value, const Tag &tag = {});
void gauge_inc(const char *name, int64_t value, const Tag *tags, size_t count);
void gauge_inc(const char *name, int64_t value, const TagList &tags);
void gauge_dec(const char *name, int64_t value, const Tag &tag = {});
void gauge_dec(const char *name, int64_t value, const Tag *tags, size_t count);
void gauge_dec(const char *name, int64_t value, const TagList &tags);

// Milliseconds.
void timing(const char *name, int64_t value, const Tag &tag = {});
void timing(const char *name, const Tag &tag, float value);
void timing(const char *name, int64_t value, const Tag *tags, size_t count);
void timing(const char *name, const Tag *tags, size_t count, float value);
void timing(const char *name, int64_t value, const TagList &tags);
void timing(const char *name, const TagList &tags, float value);

void histogram(const char *name, int64_t value, const Tag &tag = {});
void histogram(const char *name, const Tag &tag, float value);
void histogram(const char *name, int64_t value, const Tag *tags, size_t count);
void histogram(const char *name, const Tag *tags, size_t count, float value);
void histogram(const char *name, int64_t value, const TagList &tags);
void histogram(const char *name, const TagList &tags, float value);

using MetricFunc = void (*)(const char *name, int64_t value, const Tag &tag);
// Formats the metric name printf-style (at most 127 characters) and sends it
// through `metric` with an empty tag.
void send_formatted(MetricFunc metric, int64_t value, const char *name_format, ...) __attribute__((format(printf, 3, 4)));
} // namespace statsd
