// Shared by the decoder fuzz targets: a source stream that trickles its bytes, and a
// deterministic sequence of read sizes chosen by the input.
#pragma once

#include <stdint.h>

#include <algorithm>

#include "prog/engine/ioSys/memStream.h"

namespace fuzzutil
{
// A source that hands out at most `piece` bytes per readSome, as a socket or pipe would.
class TrickleLoad : public InPlaceMemLoadCB
{
public:
  TrickleLoad(const void *data, int size, int piece_size) : InPlaceMemLoadCB(data, size), piece(piece_size) {}
  int readSome(void *dst, int n) override { return InPlaceMemLoadCB::readSome(dst, std::min(n, piece)); }

private:
  int piece;
};

// Small deterministic sequence of read sizes chosen by the input.
struct Sizes
{
  uint32_t x;
  int next()
  {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    switch (x % 4)
    {
    case 0: return int(1 + (x >> 8) % 16);
    case 1: return int(1 + (x >> 8) % 4096);
    case 2: return int(1 + (x >> 8) % 70000);
    default: return 1;
    }
  }
};
} // namespace fuzzutil
