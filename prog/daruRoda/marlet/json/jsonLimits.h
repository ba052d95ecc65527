// Limits shared by the JSON writers, readers and conversions.
#pragma once

// The reader refuses a 201st level of arrays and objects; the writers and conversions
// stop at the same depth (null in place of the deeper container), so whatever they make
// reads back, and a container that holds itself cannot recurse without end.
inline constexpr int JSON_MAX_DEPTH = 200;

// Name of the member that marks a script blob inside a JSON object.
inline constexpr const char JSON_BLOB_MEMBER[] = "!blob!";
inline constexpr const char JSON_BLOB_DATA_MEMBER[] = "data";
