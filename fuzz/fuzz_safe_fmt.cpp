// Fuzzes the typed formatter's format string against a fixed set of typed arguments:
// no read or write outside the buffers, the stored count never exceeds size - 1, and a
// buffer large enough for the measured length holds exactly that many characters.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "prog/engine/coreUtil/safeFmt.h"

namespace
{
class Obj final : public ISafeFmtObject
{
public:
  void print(char *dst, int *room) const override
  {
    const int n = *room < LEN ? *room : LEN;
    memcpy(dst, TEXT, size_t(n));
    *room -= n;
  }
  int length() const override { return LEN; }

private:
  static constexpr const char TEXT[] = "<object>";
  static constexpr int LEN = int(sizeof(TEXT) - 1);
};

const Obj obj;
const Point2 p2{1.5f, -2.f};
const Point3 p3{0.5f, 1.f, 2.f};
const Point4 p4{1, 2, 3, 4};
const IPoint2 ip2{-1, 2};
const IPoint3 ip3{1, 2, 3};
const IPoint4 ip4{1, 2, 3, -4};
const Color3 c3{0.25f, 0.5f, 1.f};
const Color4 c4{0.f, 0.125f, 0.5f, 1.f};
const TMatrix tm{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 20, 30}}};
const BBox2 bb2{{{0, 1}, {2, 3}}};
const BBox3 bb3{{{0, 1, 2}, {3, 4, 5}}};
const IBBox2 ibb2{{{0, -1}, {2, 3}}};
const IBBox3 ibb3{{{0, 1, 2}, {3, 4, -5}}};

// Star arguments are small integers, so no directive asks for an enormous width.
const SafeFmtArg ARGS[] = {
    "text",
    7,
    2.5,
    L"w\u00e9de",
    E3DCOLOR{0x80FF4020u},
    (const void *)&obj,
    c4,
    c3,
    p2,
    p3,
    p4,
    ip2,
    ip3,
    ip4,
    tm,
    bb2,
    bb3,
    ibb2,
    ibb3,
    obj,
    -3,
    1e300,
    (const char *)nullptr,
    12,
    "end",
};
constexpr int ARG_COUNT = int(sizeof(ARGS) / sizeof(ARGS[0]));
constexpr size_t MAX_FORMAT = 512;
// Widths written as digits in the format could ask the C library for gigabytes.
constexpr int MAX_WIDTH_DIGITS = 4;

bool has_long_digit_run(const std::string &s)
{
  int run = 0;
  for (char c : s)
  {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > MAX_WIDTH_DIGITS)
      return true;
  }
  return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > MAX_FORMAT)
    return 0;
  // The first byte picks how many arguments the call passes (0 means plain text).
  const int count = data[0] % (ARG_COUNT + 1);
  const std::string format((const char *)data + 1, size - 1);
  if (has_long_digit_run(format))
    return 0;
  const char *f = format.c_str();
  const uint32_t len = safe_fmt_length(f, ARGS, count);

  std::vector<char> big(len + 1);
  const int whole = safe_snprintf(big.data(), int(big.size()), f, ARGS, count);
  if (uint32_t(whole) != len || big[size_t(whole)] != '\0')
    abort();

  // Cut sizes: each byte-sized buffer up to a limit, then a few around the length.
  for (int bufSize = 0; bufSize <= int(len) + 1; bufSize = bufSize < 64 ? bufSize + 1 : bufSize * 2)
  {
    std::vector<char> buf(size_t(bufSize > 0 ? bufSize : 1));
    const int r = safe_snprintf(bufSize > 0 ? buf.data() : nullptr, bufSize, f, ARGS, count);
    if (r < 0 || (bufSize > 0 && r > bufSize - 1) || (bufSize == 0 && r != 0))
      abort();
    if (bufSize > 0 && (buf[size_t(r)] != '\0' || memcmp(buf.data(), big.data(), size_t(r)) != 0))
      abort();
  }

  FILE *sink = fopen("/dev/null", "w");
  if (sink)
  {
    if (safe_fprintf(sink, f, ARGS, count) < 0)
      abort();
    fclose(sink);
  }
  return 0;
}
