// Parses arbitrary text as a configuration (texts naming "#include" are left out, so
// no file is read) and the same bytes, cut at NULs, as command lines for the three
// argument parsers. A failed parse always names its reason; the getters answer for every
// stored key without crashing.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "updater/core/keConfig.h"
#include "updater/core/keLog.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
void read_every_key(const KeConfig &cfg)
{
  for (const auto &k : cfg.keys)
  {
    check(!k.second.empty());
    check(cfg.getString(k.first) == *k.second.begin());
    (void)cfg.getBool(k.first);
    (void)cfg.getInt(k.first);
    check(cfg.getStringOr(k.first, nullptr) != nullptr);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (ke_set_log_sink(nullptr), ke_set_log_sink2(nullptr), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find("#include") == std::string::npos)
  {
    KeConfig cfg;
    if (!cfg.parse(text, true))
      check(!cfg.lastError.empty());
    read_every_key(cfg);
    for (const auto &s : cfg.sections)
      check(&cfg.section(s.first) == &s.second);
  }

  std::vector<std::string> args;
  size_t start = 0;
  while (start <= text.size() && args.size() < 64)
  {
    size_t end = text.find('\0', start);
    if (end == std::string::npos)
      end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char *> argv;
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  const int count = int(argv.size());
  const int first = size ? data[0] % 3 : 0;
  KeConfig a, b, c;
  (void)a.parseArgs(argv.data(), count, first);
  b.parseArgsWithSeparator(argv.data(), count, '=', first);
  check(c.parseArgsWithColons(argv.data(), count, first));
  read_every_key(a);
  read_every_key(b);
  read_every_key(c);
  return 0;
}
