/*
 * Turns metric calls into text lines and sends each as a datagram over one connected, non-blocking
 * socket. The public overloads funnel through send_integer() or send_real() into send_value(),
 * which picks the dotted-prefix composer statsd_send() or the tagged composer send_internal();
 * both end in send_line(). They share the global `state`, filled by init_impl() or init_async()
 * and taken down by stop_client(). While an asynchronous start waits for its address, send_line()
 * queues copies, which on_resolved() flushes once connected. Metrics sent before a start or after
 * a shutdown are dropped.
 */
#include "prog/engine/report/statsd.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/osApiWrappers/resolveSocketAddr.h"
#include "prog/engine/osApiWrappers/socketObject.h"

namespace statsd
{
namespace
{
// A line is composed in this buffer and sent without terminator or newline.
constexpr size_t LINE_BUF_SIZE = 996;
constexpr size_t PREFIX_BUF_SIZE = 256;
constexpr size_t FORMATTED_NAME_SIZE = 128;
constexpr int SEND_QUEUE_SIZE = 64;
constexpr int ERROR_TEXT_SIZE = 128;
constexpr int NUMBER_TEXT_SIZE = 32;

// The values index VALUE_PREFIX and TYPE_TEXT, so a new kind needs an entry at the same position
// in both tables. The relative gauge kinds share the type text "g" with KIND_GAUGE and are told
// apart by their "+" or "-" prefix.
enum MetricKind
{
  KIND_COUNTER = 0,
  KIND_TIMING = 1,
  KIND_GAUGE = 2,
  KIND_HISTOGRAM = 3,
  KIND_GAUGE_INC = 4,
  KIND_GAUGE_DEC = 5,
};

const char *const VALUE_PREFIX[] = {"", "", "", "", "+", "-"};
const char *const TYPE_TEXT[] = {"c", "ms", "g", "h", "g", "g"};

// Indexes into ClientState::stdTags. STD_TAG_COUNT sizes that array and has to stay last.
enum StdTag
{
  TAG_ENV,
  TAG_CIRCUIT,
  TAG_APPLICATION,
  TAG_PROJECT,
  TAG_PLATFORM,
  TAG_HOST,
  STD_TAG_COUNT
};

// An owned heap copy of a composed line. It has no terminator, so `length` is the only record of
// where it ends.
struct QueuedLine
{
  char *text;
  int length;
};

// Process-wide client state. There is no lock: start, stop and the resolve
// callback run on the main thread; metrics only read the state, and while a
// resolve is pending they must come from the main thread too.
struct ClientState
{
  sockets::Socket socket{OSAF_IPV4, OSP_DATAGRAM, false};
  // Borrowed, and still set after a shutdown: the logger has to outlive later metric calls too,
  // since they may log through it.
  ILogger *logger = nullptr;
  char *prefix = nullptr;
  char *stdTags[STD_TAG_COUNT] = {};
  // Cleared by enable(false) or by a prefix that is too long. Neither a start nor a shutdown sets
  // it back; only enable(true) does.
  bool sendingEnabled = true;
  bool initialised = false;
  bool resolving = false;
  // Set by store_tags() and cleared nowhere, so once on it also holds for later starts that bring
  // no tag values.
  bool taggedFormat = false;
  // Identifies the start a pending resolve belongs to, so a result that arrives
  // after a shutdown (or for an earlier start) is not applied to a later one.
  unsigned resolveGeneration = 0;
  QueuedLine queue[SEND_QUEUE_SIZE] = {};
  int queued = 0;

  ~ClientState()
  {
    for (int i = 0; i < queued; i++)
      default_heap()->free(queue[i].text);
    default_heap()->free(prefix);
    for (char *&t : stdTags)
      default_heap()->free(t);
  }
};
ClientState state;

// Silent until a start has supplied a logger.
__attribute__((format(printf, 1, 2))) void log_error(const char *format, ...)
{
  if (!state.logger)
    return;
  va_list args;
  va_start(args, format);
  state.logger->logError(format, args);
  va_end(args);
}

__attribute__((format(printf, 1, 2))) void log_info(const char *format, ...)
{
  if (!state.logger)
    return;
  va_list args;
  va_start(args, format);
  state.logger->logInfo(format, args);
  va_end(args);
}

// Takes the array by reference so that sizeof gives its 128 bytes and not the size of a pointer.
const char *error_text(int error, char (&buf)[ERROR_TEXT_SIZE])
{
  return socket_error_text(error, buf, sizeof(buf));
}

char *copy_text(const char *text)
{
  const size_t len = strlen(text);
  char *copy = static_cast<char *>(default_heap()->alloc(len + 1));
  memcpy(copy, text, len + 1);
  return copy;
}

// Replaces an owned text; a null or empty text leaves it unset.
void replace_text(char *&slot, const char *text)
{
  default_heap()->free(slot);
  slot = (text && *text) ? copy_text(text) : nullptr;
}

const char *or_empty(const char *text)
{
  return text ? text : "";
}
bool is_set(const char *text)
{
  return text && *text;
}

void free_prefix()
{
  default_heap()->free(state.prefix);
  state.prefix = nullptr;
}

// ---- start and stop -------------------------------------------------------

bool init_socket(ILogger *logger)
{
  char err[ERROR_TEXT_SIZE];
  // Stored before the first step that can fail, so that the errors below reach this start's
  // logger.
  state.logger = logger;
  if (!state.socket.reopen())
  {
    const int code = state.socket.getLastError();
    log_error("%s: failed to reinitialize statsd socket: %s (%d)", "init_socket", error_text(code, err), code);
    return false;
  }
  if (state.socket.setNonBlocking(0, true) != 0)
  {
    const int code = state.socket.getLastError();
    log_error("%s: failed to set non-blocking mode for statsd socket: %s (%d)", "init_socket", error_text(code, err), code);
    // Closed again so that socket_ready() does not accept a socket that could still block the
    // caller.
    state.socket.close();
    return false;
  }
  return true;
}

// Joins the parts, each followed by a dot: {"production", "launcher", "mac"} gives
// "production.launcher.mac.". A null list or one without parts gives "", which leaves the prefix
// unset, and statsd_send() then drops its metrics without a message.
void set_prefix(const char **parts)
{
  char buf[PREFIX_BUF_SIZE] = "";
  size_t used = 0;
  for (const char **p = parts; p && *p; p++)
  {
    const int n = snprintf(buf + used, sizeof(buf) - used, "%s.", *p);
    // snprintf answers the length the text would have needed, so a result that reaches the space
    // left means it was cut. With two parts of 200 characters the first uses 201 bytes and the
    // second needs 201 where only 55 remain.
    if (n < 0 || size_t(n) >= sizeof(buf) - used)
    {
      // snprintf has cut the text at 255 characters.
      log_error("%s: too long prefix '%s'", "set_prefix", buf);
      // Stops both formats, not just the prefixed one. The start itself still succeeds, because
      // nothing is returned to start_common().
      state.sendingEnabled = false;
      return;
    }
    used += size_t(n);
  }
  if (strcmp(buf, or_empty(state.prefix)) == 0)
    return;
  log_info("%s: setting statsd prefix: '%s'", "set_prefix", buf);
  replace_text(state.prefix, buf);
}

bool connect(const char *server_host, int port)
{
  if (!state.socket.isOpen())
  {
    log_error("%s: uninitialized socket", "connect");
    return false;
  }
  log_info("%s: statsd server: %s:%d", "connect", or_empty(server_host), port);
  sockets::SocketAddr addr;
  if (socket_addr_from_string(OSAF_IPV4, server_host, addr.get(), addr.SIZE) != 0 ||
      socket_addr_set_port(addr.get(), addr.SIZE, port) != 0)
  {
    log_error("%s: bad statsd address: %s:%d", "connect", or_empty(server_host), port);
    return false;
  }
  // Connecting a datagram socket only fixes its peer, so that send() needs no address. Success
  // does not show that a server is listening.
  if (state.socket.connect(addr) != 0)
  {
    char err[ERROR_TEXT_SIZE];
    log_error("%s: connect() call failed: %s", "connect", error_text(state.socket.getLastError(), err));
    return false;
  }
  return true;
}

// `platform` comes before `project` here but after it in the composed line. The parameters all
// have the same type, so the compiler does not catch swapped arguments.
void store_tags(const char *env, const char *circuit, const char *application, const char *platform, const char *project,
                const char *host)
{
  replace_text(state.stdTags[TAG_ENV], env);
  replace_text(state.stdTags[TAG_CIRCUIT], circuit);
  replace_text(state.stdTags[TAG_APPLICATION], application);
  replace_text(state.stdTags[TAG_PLATFORM], platform);
  replace_text(state.stdTags[TAG_PROJECT], project);
  replace_text(state.stdTags[TAG_HOST], host);
  state.taggedFormat = true;
}

// Undoes a start: the socket, the prefix and the use of the socket layer.
void stop_client()
{
  state.socket.close();
  free_prefix();
  // Only a completed start_common() holds a use of the socket layer, so a repeated shutdown() does
  // not release it twice.
  if (state.initialised)
    os_sockets_shutdown();
  state.initialised = false;
}

bool start_common(ILogger *logger, const char **prefix_parts)
{
  os_sockets_init(); // cannot fail here; the failure branch guards other back-ends
  if (!init_socket(logger))
  {
    // `initialised` is still false here, so stop_client() would not give back the use taken above;
    // it is released directly.
    os_sockets_shutdown();
    return false;
  }
  // Set before the connect step, so that stop_client() releases the socket layer when the rest of
  // the start fails.
  state.initialised = true;
  set_prefix(prefix_parts);
  return true;
}

// ---- sending --------------------------------------------------------------

void send_line(const char *func, const char *line, int length)
{
  // During a resolve the socket is open but has no peer yet, so this has to be tested before
  // send().
  if (state.resolving)
  {
    log_info("%s: [STATSD] schedule message for send after resolve", func);
    if (state.queued >= SEND_QUEUE_SIZE)
    {
      log_info("%s: [STATSD] send queue is full, dropping message", func);
      return;
    }
    // The caller's line is a buffer on its stack, so the queue needs a copy. on_resolved() frees
    // it after the flush; the ClientState destructor frees what is still queued at exit.
    char *copy = static_cast<char *>(default_heap()->alloc(size_t(length)));
    memcpy(copy, line, size_t(length));
    state.queue[state.queued++] = {copy, length};
    return;
  }
  if (state.socket.send(line, length, 0) >= 0)
    return;
  const int code = state.socket.getLastError();
  if (code == EAGAIN)
    return; // the socket buffer is full: this metric is dropped
  char err[ERROR_TEXT_SIZE];
  log_info("%s: failed to send batch to statsd: %s", func, error_text(code, err));
}

bool socket_ready(const char *func)
{
  // A pending resolve counts as ready because send_line() queues the line in that case.
  if (state.socket.isOpen() || state.resolving)
    return true;
  log_error("%s: uninitialized socket, init_statsd isn't called yet?", func);
  return false;
}

// One metric value: either an integer written as sign and digits after the
// kind's value prefix, or a real number.
struct Value
{
  MetricKind kind;
  bool isReal;
  int64_t integer;
  double real;
};

// The integer's text, without the value prefix: the magnitude for the gauge
// changes (their direction is the prefix), the signed value otherwise.
void integer_text(const Value &v, char (&buf)[NUMBER_TEXT_SIZE])
{
  if (v.kind == KIND_GAUGE_INC || v.kind == KIND_GAUGE_DEC)
  {
    // Computed unsigned: the magnitude of INT64_MIN does not fit int64_t.
    const uint64_t magnitude = v.integer < 0 ? 0 - uint64_t(v.integer) : uint64_t(v.integer);
    // A value of -7 gives "7", which the caller turns into "+7" or "-7" by the kind. INT64_MIN
    // gives 9223372036854775808.
    snprintf(buf, sizeof(buf), "%" PRIu64, magnitude);
    return;
  }
  snprintf(buf, sizeof(buf), "%" PRId64, v.integer);
}

// Composes the prefix format, as in "production.launcher.mac.users:42|g"; no tags take part. A
// line of more than 995 characters is dropped whole with an error, never sent cut. The prefix is
// tested before the socket, so without a start these calls return silently, unlike those through
// send_internal().
void statsd_send(const char *name, const Value &v)
{
  if (!is_set(state.prefix) || !state.sendingEnabled)
    return;
  if (!socket_ready("statsd_send"))
    return;
  const char *value_prefix = v.isReal ? "" : VALUE_PREFIX[v.kind];
  const char *type = TYPE_TEXT[v.kind];
  char line[LINE_BUF_SIZE];
  int n = 0;
  if (v.isReal)
    n = snprintf(line, sizeof(line), "%s%s:%g|%s", state.prefix, name, v.real, type);
  else
  {
    char number[NUMBER_TEXT_SIZE];
    integer_text(v, number);
    n = snprintf(line, sizeof(line), "%s%s:%s%s|%s", state.prefix, name, value_prefix, number, type);
  }
  if (n < 0 || size_t(n) >= sizeof(line))
  {
    log_error("%s: failed to format string data for statsd (tag: '%s', metric: '%s', val_pref: '%s', value: %ld, "
              "type: '%s'",
              "statsd_send", or_empty(state.prefix), name, value_prefix, long(v.integer), type);
    return;
  }
  send_line("statsd_send", line, n);
}

// Appends printf output to the line; false when it does not fit.
__attribute__((format(printf, 4, 5))) bool append(char *line, size_t size, size_t &used, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line + used, size - used, format, args);
  va_end(args);
  // The needed length is compared with the space left, terminator included. `used` moves only on
  // success, so a failed piece leaves the earlier text as it was.
  if (n < 0 || size_t(n) >= size - used)
  {
    line[used] = '\0'; // keep the text composed so far for the message
    return false;
  }
  used += size_t(n);
  return true;
}

// Composes the tagged format: name, standard tags, the call's tags, then value and type. It does
// not use the prefix, so it works without one.
void send_internal(const char *name, const Value &v, const Tag *tags, size_t count)
{
  if (!state.sendingEnabled)
    return;
  if (!socket_ready("send_internal"))
    return;
  if (!state.taggedFormat)
  {
    log_error("[STATSD] Tags array support only with new metric format, metric=%s", name);
    return;
  }
  char *const *std = state.stdTags;
  char line[LINE_BUF_SIZE];
  size_t used = 0;
  // These four tags are written even when unset, as in "circuit=". Platform, host and the call's
  // own tags are left out instead.
  bool fits = append(line, sizeof(line), used, "%s,env=%s,circuit=%s,application=%s,project=%s", name, or_empty(std[TAG_ENV]),
                     or_empty(std[TAG_CIRCUIT]), or_empty(std[TAG_APPLICATION]), or_empty(std[TAG_PROJECT]));
  if (fits && is_set(std[TAG_PLATFORM]))
    fits = append(line, sizeof(line), used, ",platform=%s", std[TAG_PLATFORM]);
  if (fits && is_set(std[TAG_HOST]))
    fits = append(line, sizeof(line), used, ",host=%s", std[TAG_HOST]);
  // Stops at the first tag that does not fit, so the logged text ends after a whole tag. A null
  // `tags` is skipped whatever the count says.
  for (size_t i = 0; fits && tags && i < count; i++)
    if (is_set(tags[i].name) && is_set(tags[i].value))
      fits = append(line, sizeof(line), used, ",%s=%s", tags[i].name, tags[i].value);
  if (fits)
  {
    // %f writes six decimals, so 12.5 becomes "12.500000" here but "12.5" with the %g of
    // statsd_send().
    if (v.isReal)
      fits = append(line, sizeof(line), used, ":%f|%s", v.real, TYPE_TEXT[v.kind]);
    else
    {
      char number[NUMBER_TEXT_SIZE];
      integer_text(v, number);
      fits = append(line, sizeof(line), used, ":%s%s|%s", VALUE_PREFIX[v.kind], number, TYPE_TEXT[v.kind]);
    }
  }
  // `line` now holds the pieces that did fit; it is empty when the name and the first four tags
  // were already too long together.
  if (!fits)
  {
    log_error("%s: Metric too long for batch, skipping: %s", "send_internal", line);
    return;
  }
  send_line("send_internal", line, int(used));
}

// Routes one value to the format in use; `tag_list_only` marks the TagList forms.
void send_value(const char *name, const Value &v, const Tag *tags, size_t count, bool tag_list_only)
{
  // Both composers print the name with %s, which must not be given a null.
  if (!name)
  {
    log_error("%s: metric without a name dropped", "statsd_send");
    return;
  }
  // A TagList call goes to send_internal() even in the prefix format, where it is refused with an
  // error instead of losing its tags silently.
  if (state.taggedFormat || tag_list_only)
    send_internal(name, v, tags, count);
  else
    statsd_send(name, v);
}

void send_integer(MetricKind kind, const char *name, int64_t value, const Tag *tags, size_t count, bool tag_list_only = false)
{
  // A signed gauge line is a relative change to the server: a negative value is
  // set by resetting the gauge to 0 and then moving it down.
  if (kind == KIND_GAUGE && value < 0)
    send_value(name, Value{kind, false, 0, 0.0}, tags, count, tag_list_only);
  send_value(name, Value{kind, false, value, 0.0}, tags, count, tag_list_only);
}

// Needs no reset to 0 for negative values: only timing and histogram forms come through here, not
// gauges.
void send_real(MetricKind kind, const char *name, float value, const Tag *tags, size_t count, bool tag_list_only = false)
{
  send_value(name, Value{kind, true, 0, double(value)}, tags, count, tag_list_only);
}

// Ends an asynchronous start. init_async() has already answered true by now, so a failure can only
// be logged, and the client is stopped as after a shutdown.
void on_resolved(const sockets::SocketAddr &addr, unsigned generation)
{
  if (generation != state.resolveGeneration || !state.socket.isOpen())
    return;
  // Cleared before connecting: from here on a line goes straight to the socket or, after a
  // failure, is refused, and none waits for an address that will not come.
  state.resolving = false;
  char err[ERROR_TEXT_SIZE];
  if (!addr.isValid())
    logwarn("%s: bad statsd address", "on_resolved");
  else if (state.socket.connect(addr) != 0)
    logwarn("%s: connect() call failed: %s", "on_resolved", error_text(state.socket.getLastError(), err));
  else
  {
    log_info("%s: [STATSD] flush message queue after resolve: %d", "on_resolved", state.queued);
    for (int i = 0; i < state.queued; i++)
    {
      // One failed line does not hold back the others, and a full socket buffer loses the line
      // without a message, as in send_line().
      if (state.socket.send(state.queue[i].text, state.queue[i].length, 0) < 0 && state.socket.getLastError() != EAGAIN)
        log_info("%s: failed to send batch to statsd: %s", "on_resolved", error_text(state.socket.getLastError(), err));
      default_heap()->free(state.queue[i].text);
    }
    // The texts are freed by now; a count left above 0 would make the destructor free them again.
    state.queued = 0;
    return;
  }
  stop_client();
}
} // namespace

bool init_impl(ILogger *logger, const char **prefix_parts, const char *server_host, int port, const char *env,
               const char *circuit, const char *application, const char *platform, const char *project, const char *host)
{
  // A start while started ignores its arguments, the new logger included.
  if (state.initialised)
    return true;
  if (!start_common(logger, prefix_parts))
    return false;
  if (!connect(server_host, port))
  {
    stop_client();
    return false;
  }
  // Reached only once connected, so a failed start leaves earlier tag values and the format alone.
  // A null env keeps the current format, while an empty one still switches to the tagged format.
  if (env)
    store_tags(env, circuit, application, platform, project, host);
  return true;
}

bool init_async(ILogger *logger, const char **prefix_parts, const char *server_host, int port, const char *env,
                const char *circuit, const char *application, const char *platform, const char *project, const char *host)
{
  if (state.initialised)
    return true;
  if (!start_common(logger, prefix_parts))
    return false;
  if (!state.socket.isOpen())
  {
    log_error("%s: uninitialized socket", "connect_async");
    stop_client();
    return false;
  }
  log_info("%s: statsd server: %s:%d", "connect_async", or_empty(server_host), port);
  state.resolving = true;
  // Incremented before the callback captures it, so a result that belongs to an earlier start no
  // longer matches in on_resolved().
  const unsigned generation = ++state.resolveGeneration;
  sockets::resolve_socket_addr_async(server_host, port,
                                     [generation](const sockets::SocketAddr &addr) { on_resolved(addr, generation); });
  if (env)
    store_tags(env, circuit, application, platform, project, host);
  return true;
}

void shutdown()
{
  // A resolve still in flight belongs to this start: its result must not
  // connect a later one, and lines must not wait for it.
  state.resolving = false;
  state.resolveGeneration++;
  stop_client();
}

void enable(bool on)
{
  state.sendingEnabled = on;
}

// The single tag travels as an array of one. The default Tag{} has a null name, so send_internal()
// leaves it out.
void counter(const char *name, int64_t value, const Tag &tag)
{
  send_integer(KIND_COUNTER, name, value, &tag, 1);
}
void counter(const char *name, int64_t value, const Tag *tags, size_t count)
{
  send_integer(KIND_COUNTER, name, value, tags, count);
}
// The final `true` marks the TagList form, which send_value() never hands to the prefix composer.
void counter(const char *name, int64_t value, const TagList &tags)
{
  send_integer(KIND_COUNTER, name, value, tags.tags, tags.count, true);
}

void gauge(const char *name, int64_t value, const Tag &tag)
{
  send_integer(KIND_GAUGE, name, value, &tag, 1);
}
void gauge(const char *name, int64_t value, const Tag *tags, size_t count)
{
  send_integer(KIND_GAUGE, name, value, tags, count);
}

void gauge_inc(const char *name, int64_t value, const Tag &tag)
{
  send_integer(KIND_GAUGE_INC, name, value, &tag, 1);
}
void gauge_inc(const char *name, int64_t value, const Tag *tags, size_t count)
{
  send_integer(KIND_GAUGE_INC, name, value, tags, count);
}
void gauge_inc(const char *name, int64_t value, const TagList &tags)
{
  send_integer(KIND_GAUGE_INC, name, value, tags.tags, tags.count, true);
}

void gauge_dec(const char *name, int64_t value, const Tag &tag)
{
  send_integer(KIND_GAUGE_DEC, name, value, &tag, 1);
}
void gauge_dec(const char *name, int64_t value, const Tag *tags, size_t count)
{
  send_integer(KIND_GAUGE_DEC, name, value, tags, count);
}
void gauge_dec(const char *name, int64_t value, const TagList &tags)
{
  send_integer(KIND_GAUGE_DEC, name, value, tags.tags, tags.count, true);
}

void timing(const char *name, int64_t value, const Tag &tag)
{
  send_integer(KIND_TIMING, name, value, &tag, 1);
}
// The float stands last because in second place it would make an int argument, as in
// timing("load", 250), ambiguous with the int64_t overload.
void timing(const char *name, const Tag &tag, float value)
{
  send_real(KIND_TIMING, name, value, &tag, 1);
}
void timing(const char *name, int64_t value, const Tag *tags, size_t count)
{
  send_integer(KIND_TIMING, name, value, tags, count);
}
void timing(const char *name, const Tag *tags, size_t count, float value)
{
  send_real(KIND_TIMING, name, value, tags, count);
}
void timing(const char *name, int64_t value, const TagList &tags)
{
  send_integer(KIND_TIMING, name, value, tags.tags, tags.count, true);
}
void timing(const char *name, const TagList &tags, float value)
{
  send_real(KIND_TIMING, name, value, tags.tags, tags.count, true);
}

// The histogram forms take the same path as the timing ones; only the type text, "h" instead of
// "ms", differs in the line.
void histogram(const char *name, int64_t value, const Tag &tag)
{
  send_integer(KIND_HISTOGRAM, name, value, &tag, 1);
}
void histogram(const char *name, const Tag &tag, float value)
{
  send_real(KIND_HISTOGRAM, name, value, &tag, 1);
}
void histogram(const char *name, int64_t value, const Tag *tags, size_t count)
{
  send_integer(KIND_HISTOGRAM, name, value, tags, count);
}
void histogram(const char *name, const Tag *tags, size_t count, float value)
{
  send_real(KIND_HISTOGRAM, name, value, tags, count);
}
void histogram(const char *name, int64_t value, const TagList &tags)
{
  send_integer(KIND_HISTOGRAM, name, value, tags.tags, tags.count, true);
}
void histogram(const char *name, const TagList &tags, float value)
{
  send_real(KIND_HISTOGRAM, name, value, tags.tags, tags.count, true);
}

// The type of `metric` selects the overload with one Tag when a name such as `counter` is passed.
// A null function or format is ignored.
void send_formatted(MetricFunc metric, int64_t value, const char *name_format, ...)
{
  if (!metric || !name_format)
    return;
  char name[FORMATTED_NAME_SIZE];
  va_list args;
  va_start(args, name_format);
  vsnprintf(name, sizeof(name), name_format, args);
  va_end(args);
  // The name lives in this stack frame, so `metric` must not keep the pointer after it returns.
  metric(name, value, Tag{});
}
} // namespace statsd
