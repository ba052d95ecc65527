// Time-ordered version-7 UUIDs: generation from the wall clock and the system's
// random device, and the canonical 36-character text form.
#pragma once

#include <stdint.h>

inline constexpr int UUID_BYTES = 16;
inline constexpr int UUID_TEXT_LENGTH = 36;

// Fills `out` with a new version-7 UUID. When the random device cannot be read it
// logs one line, leaves `out` untouched and returns false.
bool uuid_generate_v7(uint8_t *out);

// Writes the 36 lower-case characters and a NUL and returns 36 when size >= 37;
// otherwise writes nothing and returns 0.
int uuid_to_string(const uint8_t *uuid, char *buf, int size);

// Reads exactly the canonical text (8-4-4-4-12 hexadecimal digits, either case).
// Anything else yields false and leaves `out` untouched.
bool uuid_from_string(const char *text, int length, uint8_t *out);
