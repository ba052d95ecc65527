// The system's own log, which the console text goes to (syslog here).
#pragma once

// Whether the system log takes information-level messages now.
bool system_log_info_enabled();
// Writes one information-level message.
void system_log_info(const char *text);

// Redirects the messages (tests); null restores the system log.
using system_log_sink_t = void (*)(const char *text);
void system_log_set_sink(system_log_sink_t sink);
