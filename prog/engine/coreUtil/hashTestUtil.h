// Test-only helpers of the digest tests: deterministic input bytes, hex text, and a
// batched Python oracle that digests many prefixes of one input in a single process.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "testing/testUtil.h"

namespace hashtest
{
// Bytes from a xorshift generator: every byte value occurs and nothing repeats early.
inline std::string test_bytes(size_t n, uint32_t seed = 0x9E3779B9u)
{
  std::string out(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i)
  {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x >> 24);
  }
  return out;
}

inline std::string to_hex(const uint8_t *p, size_t n) { return testutil::to_hex(p, n); }

inline std::vector<size_t> lengths_up_to(size_t last)
{
  std::vector<size_t> v;
  for (size_t n = 0; n <= last; ++n)
    v.push_back(n);
  return v;
}

// Evaluates the Python expression `expr` with `d` bound to each prefix data[:n] of
// the given lengths, in one interpreter, and returns its text per length. `imports`
// is run once first. An empty result means the oracle itself failed.
inline std::vector<std::string> python_prefix_oracle(const std::string &imports, const std::string &expr, const std::string &data,
                                                     const std::vector<size_t> &lengths)
{
  std::string lengthArg;
  for (size_t n : lengths)
    lengthArg += (lengthArg.empty() ? "" : ",") + std::to_string(n);
  std::string code = "import sys\n" + imports +
                     "\n"
                     "data = sys.stdin.buffer.read()\n"
                     "for n in map(int, sys.argv[1].split(',')):\n"
                     "    d = data[:n]\n"
                     "    print(" +
                     expr + ")\n";
  testutil::ProcessResult r = testutil::run_python(code, {lengthArg}, data);
  std::vector<std::string> lines;
  if (r.exitCode != 0)
    return lines;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  if (lines.size() != lengths.size())
    lines.clear();
  return lines;
}

// Lengths around the block sizes where buffering and padding change behaviour.
inline const std::vector<size_t> SPLIT_LENGTHS = {0,  1,   7,   8,   9,   55,  56,  63,  64,  65, 71,
                                                  72, 103, 104, 127, 128, 135, 136, 137, 272, 300};
} // namespace hashtest
