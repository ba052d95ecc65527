// Feeds arbitrary text to DataBlock::loadText. The first byte picks the parse switches and
// the robust flag; includes are served from a small in-memory set by a root include resolver
// (as "b64://" memory files), never from the disk. Every BLK problem goes to a reporter, so
// nothing may end the process. With includes kept as params and directives not applied, a
// parsed tree written as text must parse back to a tree that writes the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 16 * 1024;

struct DropReports : DataBlock::IErrorReporterPipe
{
  void reportError(const char *, bool) override {}
};

std::string base64(const std::string &in)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3)
  {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6)
      out += alphabet[(v >> k) & 63];
  }
  if (i < in.size())
  {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (i + 1 < in.size() ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Every include name resolves to a memory file; the disk is never asked.
struct MemoryIncludes : DataBlock::IIncludeFileResolver
{
  bool resolveIncludeFile(DynString &name) override
  {
    static const char *const files[][2] = {
      {"a.blk", "x:i=1\nsub{y:t=\"q\"}\n"},
      {"b.blk", "include \"a.blk\"\nz:r=2.5\n"},
      {"self.blk", "include \"self.blk\"\n"},
      {"bin.blk", "\x01\x00\x00"},
    };
    std::string content;
    for (const auto &f : files)
      if (strcmp(name.str(), f[0]) == 0)
        content = f[1];
    const std::string b64 = "b64://" + base64(content);
    name.assign(b64.c_str());
    return true;
  }
};

std::string write_text(const DataBlock &b, bool compact)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 4096);
  if (compact)
    check(b.printToTextStreamCompact(cwr));
  else
    check(b.printToTextStream(cwr));
  return std::string(cwr.data ? cwr.data : "", size_t(cwr.dataSize));
}

void set_switches(uint8_t s)
{
  DataBlock::parseIncludesAsParams = s & 1;
  DataBlock::parseOverridesNotApply = s & 2;
  DataBlock::parseOverridesIgnored = s & 4;
  DataBlock::parseCommentsAsParams = s & 8;
  DataBlock::allowUntypedParams = s & 16;
  DataBlock::allowVarTypeChange = s & 32;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > INPUT_LIMIT)
    return 0;
  static MemoryIncludes includes;
  DataBlock::setRootIncludeResolver(&includes);
  DataBlock::missingFileIsFatal = DataBlock::parseErrorIsFatal = DataBlock::typeConflictIsFatal =
    DataBlock::missingParamIsFatal = false;
  DropReports drop;
  DataBlock::ErrorReporterScope scope(&drop);

  const uint8_t switches = data[0];
  set_switches(switches);
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t len = size - 1;

  DataBlock b;
  if (switches & 64)
    b.setLoadFlags(BLK_LOAD_ROBUST);
  b.loadText(text, len, "fuzz.blk");
  write_text(b, false);

  // Round trip: every kept item must read back as written.
  set_switches(1 | 2);
  DataBlock kept;
  if (kept.loadText(text, len, "fuzz.blk"))
  {
    for (bool compact : {false, true})
    {
      const std::string first = write_text(kept, compact);
      DataBlock back;
      check(back.loadText(first.data(), first.size(), "round.blk"));
      const std::string second = write_text(back, compact);
      check(first == second);
    }
  }
  set_switches(0);
  return 0;
}
