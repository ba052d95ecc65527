// Object serialisation: the compact byte record that the stream methods writeobject
// and readobject exchange (null, bools, numbers, strings with back references, arrays,
// tables and class instances saved through __getstate / __setstate).
#pragma once

#include "script/stdlib/sdStream.h"

// Writes 0xEA, the value, 0xFA. 0, or -1 after raising the failure's message.
// `classes` is null or the table of available classes (name -> class).
int64_t svmstd_write_object(SDVM *vm, SDStream *stream, const tagSDObject *value, const tagSDObject *classes);
// Reads one framed value. Pushes exactly one value (null after a failure); 0, or -1
// after raising the failure's message.
int64_t svmstd_read_object(SDVM *vm, SDStream *stream, const tagSDObject *classes);

// Deepest container nesting accepted on writing and on reading.
inline constexpr int SDSERIALIZE_MAX_DEPTH = 200;
