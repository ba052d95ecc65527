// Shared by the decoder fuzz targets: a source stream that trickles its bytes, and a
// deterministic sequence of read sizes chosen by the input.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <vector>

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

// The destination of every read of a run, allocated once: filling a fresh buffer for each
// read cost more than the decoding under test. The byte right behind the room asked for
// is a canary that no read may touch.
class ReadBuffer
{
public:
  static constexpr uint8_t CANARY = 0xA5;
  uint8_t *room(int n)
  {
    if (bytes.size() < size_t(n) + 1)
      bytes.resize(size_t(n) + 1);
    bytes[size_t(n)] = CANARY;
    return bytes.data();
  }
  bool canary_intact(int n) const { return bytes[size_t(n)] == CANARY; }

private:
  std::vector<uint8_t> bytes;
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
