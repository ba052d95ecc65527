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
