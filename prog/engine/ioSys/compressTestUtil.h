// Helpers shared by the compression stream tests: deterministic sample data and
// adapters between std::string and the memory streams.
#pragma once
#include <stdint.h>
#include <string>

#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"

namespace compresstest
{
// Word-like text with numbers: compresses well but not trivially.
inline std::string text_data(size_t size, uint32_t seed)
{
  static const char *const words[] = {"alpha", "bravo",  "charlie", "delta", "echo", "foxtrot", "golf",     "hotel",
                                      "india", "juliet", "kilo",    "lima",  "\n",   "mike",    "november", "oscar"};
  std::string out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size)
  {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out += words[x % 16];
    out += (x >> 8) % 5 ? ' ' : char('0' + (x >> 12) % 10);
  }
  out.resize(size);
  return out;
}

// Incompressible bytes.
inline std::string random_data(size_t size, uint32_t seed)
{
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char &c : out)
  {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x >> 3);
  }
  return out;
}

// A growable save stream whose bytes come back as a string. It grows in 64 KiB steps:
// grown to the exact size, the byte-at-a-time tests copied the whole buffer on every
// write (under ASan every realloc moves), which took a minute per test.
class StringSave : public DynamicMemGeneralSaveCB
{
public:
  StringSave() : DynamicMemGeneralSaveCB(default_heap(), 0, 64 << 10) {}
  std::string str() const { return std::string(data ? data : "", size_t(dataSize)); }
};
} // namespace compresstest
