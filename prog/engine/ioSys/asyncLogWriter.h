// Lets the log write its files through AsyncWriterCB: the program installs it once at
// start-up, before start_log_to_file. Without it the log uses standard streams.
#pragma once

#include "prog/engine/log/log.h"

// From now on the log opens its files through AsyncWriterCB (a standard stream when the
// writer cannot open a file). A writer that fails later hands its file, with the bytes it
// could not write, over to a standard stream and says so on the console.
void install_async_log_writer();

// The opener install_async_log_writer gives the log; null when the file cannot be opened.
LogFileWriter *open_async_log_writer(const char *path, int buffer_size, bool append);
