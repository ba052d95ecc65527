// Shared by the closure-stream fuzz targets: the first input byte picks where the read
// callback starts returning short, the rest is the stream.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

struct FuzzStream
{
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  size_t shortAt; // a read that would pass this offset returns short; 0: never
};

inline int64_t fuzz_read(void *user, void *buffer, int64_t n)
{
  FuzzStream *s = static_cast<FuzzStream *>(user);
  size_t left = s->size - s->pos;
  size_t take = size_t(n) < left ? size_t(n) : left;
  if (s->shortAt && s->pos + take > s->shortAt && take > 0)
    take--;
  if (take)
    memcpy(buffer, s->data + s->pos, take);
  s->pos += take;
  return int64_t(take);
}

inline int64_t fuzz_write(void *user, const void *buffer, int64_t n)
{
  auto *out = static_cast<std::vector<uint8_t> *>(user);
  const uint8_t *p = static_cast<const uint8_t *>(buffer);
  out->insert(out->end(), p, p + n);
  return n;
}

inline FuzzStream fuzz_stream(const uint8_t *data, size_t size)
{
  FuzzStream s{data + (size ? 1 : 0), size ? size - 1 : 0, 0, 0};
  if (size && data[0] < 64)
    s.shortAt = size_t(data[0]) * (s.size / 64 + 1);
  return s;
}

// ---------------------------------------------------------------------------
// A structure-aware mutator for closure streams: it finds the fields the reader's
// validator checks (instruction operands, local descriptions, default parameters,
// outer sources) and writes values at and around the bounds they are checked against,
// leaving the stream's layout intact so that the change reaches the validator instead of
// failing the format checks first.

#include "script/vm/sdFunction.h"
#include "script/vm/sdInstruction.h"

#include <random>

namespace closure_fuzz
{
struct ProtoLayout
{
  int parent = -1;
  uint32_t stack = 0;
  int64_t literals = 0, parameters = 0, outers = 0, functions = 0, memos = 0, instructionCount = 0;
  size_t stackAt = 0;             // the trailer's stack size
  size_t codeAt = 0;              // the first instruction word
  std::vector<size_t> localsAt;   // word A of each local description (word C is 16 bytes on)
  std::vector<size_t> defaultsAt; // each default parameter's register (8 bytes)
  std::vector<size_t> outersAt;   // each outer description's kind word
};

// Walks the stream's layout without judging it; false where it stops making sense.
class LayoutWalker
{
public:
  LayoutWalker(const uint8_t *data, size_t size) : data(data), size(size) {}

  bool walk(std::vector<ProtoLayout> &out)
  {
    protos = &out;
    return skip(2 + 16) && proto(-1, 0) && skip(4) && pos == size;
  }

private:
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  std::vector<ProtoLayout> *protos = nullptr;

  bool skip(uint64_t n)
  {
    if (n > size - pos)
      return false;
    pos += size_t(n);
    return true;
  }
  template <typename T> bool num(T &v)
  {
    if (sizeof(T) > size - pos)
      return false;
    memcpy(&v, data + pos, sizeof(T));
    pos += sizeof(T);
    return true;
  }
  bool count(int64_t &n) { return num(n) && n >= 0 && n <= (int64_t(1) << 16); }
  bool value()
  {
    uint32_t type;
    if (!num(type))
      return false;
    switch (type)
    {
    case SDTYPE_NULL: return true;
    case SDTYPE_BOOL:
    case SDTYPE_INTEGER: return skip(8);
    case SDTYPE_FLOAT: return skip(4);
    case SDTYPE_STRING:
    {
      uint64_t n;
      return num(n) && skip(n);
    }
    default: return false;
    }
  }
  bool proto(int parent, int depth)
  {
    if (depth > 8)
      return false;
    size_t index = protos->size();
    protos->emplace_back();
    protos->back().parent = parent;
    int64_t features, localCount, lineCount, defaultCount;
    uint8_t compact;
    ProtoLayout p;
    if (!skip(4) || !value() || !value() || !skip(4) || !num(features) || !count(p.literals) || !count(p.parameters) ||
        !count(p.outers) || !count(localCount) || !count(lineCount) || !num(compact) || !count(defaultCount) ||
        !count(p.instructionCount) || !count(p.functions) || !count(p.memos) || !skip(4))
      return false;
    for (int64_t i = 0; i < p.literals; i++)
      if (!value())
        return false;
    if (!skip(4))
      return false;
    for (int64_t i = 0; i < p.parameters; i++)
      if (!value())
        return false;
    if (!skip(4))
      return false;
    for (int64_t i = 0; i < p.outers; i++)
    {
      p.outersAt.push_back(pos);
      if (!skip(8) || !value() || !value() || !skip(8))
        return false;
    }
    if (!skip(4))
      return false;
    for (int64_t i = 0; i < localCount; i++)
    {
      if (!value())
        return false;
      p.localsAt.push_back(pos);
      if (!skip(24))
        return false;
    }
    if (!skip(4) || !skip(linetable::area_bytes(uint32_t(lineCount), compact != 0)) || !skip(4))
      return false;
    for (int64_t i = 0; i < defaultCount; i++)
    {
      p.defaultsAt.push_back(pos);
      if (!skip(8))
        return false;
    }
    if (!skip(4))
      return false;
    p.codeAt = pos;
    if (!skip(uint64_t(p.instructionCount) * sizeof(SDInstruction)) || !skip(4))
      return false;
    for (int64_t i = 0; i < p.functions; i++)
      if (!proto(int(index), depth + 1))
        return false;
    p.stackAt = pos;
    if (!num(p.stack) || !skip(1 + 1 + 1 + 4))
      return false;
    p.parent = parent;
    (*protos)[index] = p;
    return true;
  }
};

// Values at and next to the bounds the operands of p are checked against.
inline std::vector<int64_t> bounds_of(const ProtoLayout &p, const ProtoLayout *parent)
{
  std::vector<int64_t> v = {0, 1, 2, 254, 255, 256, 257, -1, -2};
  for (int64_t n : {int64_t(p.stack), p.literals, p.functions, p.outers, p.memos, p.instructionCount, p.parameters})
  {
    v.push_back(n - 1);
    v.push_back(n);
    v.push_back(n + 1);
  }
  if (parent)
  {
    v.push_back(int64_t(parent->stack) - 1);
    v.push_back(int64_t(parent->stack));
    v.push_back(parent->outers);
  }
  return v;
}

template <typename T> void put_at(uint8_t *data, size_t at, T v)
{
  memcpy(data + at, &v, sizeof(T));
}

// One change at a checked field of the stream (the first byte of data is the short-read
// control byte); false when the stream's layout is not recognised.
inline bool mutate_checked_field(uint8_t *data, size_t size, std::mt19937 &rng)
{
  if (size < 1)
    return false;
  uint8_t *stream = data + 1;
  std::vector<ProtoLayout> protos;
  if (!LayoutWalker(stream, size - 1).walk(protos) || protos.empty())
    return false;
  const ProtoLayout &p = protos[rng() % protos.size()];
  const ProtoLayout *parent = p.parent >= 0 ? &protos[size_t(p.parent)] : nullptr;
  std::vector<int64_t> bounds = bounds_of(p, parent);
  auto pick = [&]() { return bounds[rng() % bounds.size()]; };
  switch (rng() % 9)
  {
  case 0: // a local description's register (both copies) or scope
    if (p.localsAt.empty())
      return false;
    {
      size_t at = p.localsAt[rng() % p.localsAt.size()];
      uint32_t v = uint32_t(pick());
      switch (rng() % 3)
      {
      case 0:
        put_at(stream, at, v);
        put_at(stream, at + 20, v);
        break;
      case 1: put_at(stream, at + 8, v); break; // the first instruction
      default:
        put_at(stream, at + 12, v);
        put_at(stream, at + 16, v); // the last instruction, where the reader takes it
        break;
      }
    }
    return true;
  case 1: // a default parameter's register in the creating frame
    if (p.defaultsAt.empty())
      return false;
    put_at<int64_t>(stream, p.defaultsAt[rng() % p.defaultsAt.size()], pick());
    return true;
  case 2: // an outer description's kind or source
    if (p.outersAt.empty())
      return false;
    {
      size_t at = p.outersAt[rng() % p.outersAt.size()];
      if (rng() % 2)
        put_at<uint32_t>(stream, at, uint32_t(rng() % 3));
      else
      {
        uint32_t type;
        memcpy(&type, stream + at + 8, 4);
        if (type == SDTYPE_INTEGER)
          put_at<int64_t>(stream, at + 12, pick());
      }
    }
    return true;
  case 3: // the opcode of a word
    if (p.instructionCount == 0)
      return false;
    stream[p.codeAt + size_t(rng() % uint64_t(p.instructionCount)) * 8 + 4] = uint8_t(rng() % (_OP_COUNT + 1));
    return true;
  case 4: // the stack size, which every register is checked against
    put_at<uint32_t>(stream, p.stackAt, uint32_t(pick()));
    return true;
  default: // one operand of a word
  {
    if (p.instructionCount == 0)
      return false;
    int64_t i = int64_t(rng() % uint64_t(p.instructionCount));
    size_t at = p.codeAt + size_t(i) * 8;
    int64_t v = pick();
    switch (rng() % 5)
    {
    case 0: stream[at + 5] = uint8_t(v); break;
    case 1: stream[at + 6] = uint8_t(v); break;
    case 2: stream[at + 7] = uint8_t(v); break;
    case 3: put_at<int32_t>(stream, at, int32_t(v - (rng() % 2 ? i + 1 : 0))); break;    // a jump lands at v
    default: put_at<int32_t>(stream, at, int32_t((v << 16) | (pick() & 0xFFFF))); break; // two packed registers
    }
    return true;
  }
  }
}
} // namespace closure_fuzz

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

namespace closure_fuzz
{
// For LLVMFuzzerCustomMutator: half of the time one to three changes at checked fields,
// else (or when the layout is not recognised) libFuzzer's own byte mutations.
inline size_t custom_mutate(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
  std::mt19937 rng(seed);
  if (rng() % 2)
  {
    bool changed = false;
    for (int n = 1 + int(rng() % 3); n > 0; n--)
      changed |= mutate_checked_field(data, size, rng);
    if (changed)
      return size;
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}
} // namespace closure_fuzz
