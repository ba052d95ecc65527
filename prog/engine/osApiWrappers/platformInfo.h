// What platform the engine was built for and runs on, and the table of platform
// names that data files and scripts use.
#pragma once

// "macosx": the platform the data of this build is made for.
const char *get_platform_string_id();
// "macOS".
const char *get_host_platform();
// "arm64" on a 64-bit ARM processor, "x86_64" otherwise, "?" when the processor cannot be read.
const char *get_host_arch();

// Platform numbers 1 to 15 by name ("win32" 1 ... "ps5" 15); 0 for null, empty or unknown names.
int platform_kind_from_name(const char *name);
// The name of platform number `kind`; "unknown" outside 1 to 15.
const char *platform_kind_name(int kind);

// 0: this platform has no console models.
int get_console_model();
// The revision name of console model `model`; "" for models without one.
const char *get_console_model_revision(int model);
