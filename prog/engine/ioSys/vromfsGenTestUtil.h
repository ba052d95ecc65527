// Test helper: runs the image writer of testdata/ (vromfs_gen.py) and reads back what it
// wrote: the dump, the byte stream its signature covers, and where the parts lie.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "testing/testUtil.h"

namespace vromfs_test
{
struct GeneratedDump
{
  bool ok = false;
  std::string dump;
  std::string stream; // the signed stream; empty when the description asks for no signature
  int64_t bodyOffset = 0, storedSize = 0, unpackedSize = 0, digestOffset = 0;

  uint32_t u32(int64_t at) const
  {
    uint32_t v = 0;
    memcpy(&v, dump.data() + at, 4);
    return v;
  }
  // A 32-bit field of a stored body (directory offsets are relative to the body).
  uint32_t bodyU32(uint32_t at) const { return u32(bodyOffset + at); }
};

inline std::string generator_path()
{
  return testutil::source_dir() + "/testdata/vromfs_gen.py";
}

inline int64_t json_int(const std::string &json, const char *key)
{
  std::string pattern = std::string("\"") + key + "\": ";
  size_t at = json.find(pattern);
  return at == std::string::npos ? -1 : strtoll(json.c_str() + at + pattern.size(), nullptr, 10);
}

// Writes the dump to `path` (and the stream beside it) and reads both back.
inline GeneratedDump generate_dump(const std::string &description, const std::string &path)
{
  GeneratedDump g;
  testutil::ProcessResult r = testutil::run_process({testutil::PYTHON, generator_path(), description, path});
  if (r.exitCode != 0)
    return g;
  g.dump = testutil::read_file(path);
  g.stream = testutil::read_file(path + ".stream");
  g.bodyOffset = json_int(r.out, "body_offset");
  g.storedSize = json_int(r.out, "stored_size");
  g.unpackedSize = json_int(r.out, "unpacked_size");
  g.digestOffset = json_int(r.out, "digest_offset");
  g.ok = !g.dump.empty() && g.bodyOffset > 0;
  return g;
}
} // namespace vromfs_test
