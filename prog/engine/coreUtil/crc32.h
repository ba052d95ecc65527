// CRC-32 with the reflected polynomial 0x04C11DB7 (the zlib / IEEE 802.3 checksum),
// over a constant table, with carry-less multiplies for large inputs where the CPU has them.
#pragma once

#include <stdint.h>

// Runs the register over the bytes and returns its complement. The start value is
// used as the register as it is: pass 0xFFFFFFFF for the standard CRC-32, or the
// complement of an earlier result to continue it over more data.
uint32_t crc32_calc(const void *data, uint32_t length, uint32_t start);

// The same register run without the final complement.
uint32_t crc32_calc_raw(const void *data, uint32_t length, uint32_t reg);
