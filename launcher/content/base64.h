// Standard base64 ("+/" alphabet, "=" padding, no line breaks) for the zip signature
// comment. The decoder does not look at the characters: validate first.
#pragma once

#include <stddef.h>
#include <stdint.h>

size_t base64EncodedSize(size_t n);
// Characters written (without the terminating zero, which follows when there is room);
// 0 when outCapacity is below the encoded size.
size_t base64Encode(const uint8_t *bytes, size_t n, char *out, size_t outCapacity);
// 0 when n is 0 or not a multiple of 4.
size_t base64DecodedSize(const char *text, size_t n);
// Bytes written; 0 for a length that is 0 or not a multiple of 4, or a short output.
size_t base64Decode(const char *text, size_t n, uint8_t *out, size_t outCapacity);
// Whether the text is complete, padded base64 of at least one group.
bool base64Validate(const char *text, size_t n);
