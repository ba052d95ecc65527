// The three entry points of the localization CSV dialect on fuzz bytes held in a block of
// exactly their size: the language column of the header, one column's rows (header skipped
// or not) and several columns at once. Every text handed over is zero-terminated and no
// longer than the input.
#include "prog/engine/coreUtil/localization/locCsvParser.h"
#include "prog/engine/log/log.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
void check(bool ok)
{
  if (!ok)
    abort();
}

class Receiver final : public ICsvParserCB
{
public:
  explicit Receiver(size_t inputSize) : inputSize(inputSize) {}
  void reserve(int) override {}
  int getCount(bool) override { return int(keys.size()); }
  char *allocKey(int, int size) override { return keep(size); }
  int getKeyId(const char *key, bool) override
  {
    for (size_t i = 0; i < keys.size(); i++)
      if (keys[i] == key)
        return int(i);
    return -1;
  }
  void addKey(int, char *copy, bool) override
  {
    check(strlen(copy) <= inputSize);
    keys.push_back(copy);
  }
  char *allocText(int, int size, int) override
  {
    check(size_t(size) <= inputSize + 1);
    return keep(size);
  }
  void setText(int keyId, char *text) override
  {
    check(keyId >= 0 && size_t(keyId) < keys.size());
    check(strlen(text) <= inputSize);
  }
  void reserveRows(int rows) override { check(rows >= 0); }

private:
  char *keep(int size)
  {
    check(size > 0);
    buffers.emplace_back(new char[size_t(size)]);
    return buffers.back().get();
  }
  size_t inputSize;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<char[]>> buffers;
};

int quiet(int, const char *, const SafeFmtArg *, int, const char *, int)
{
  return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool silenced = (log_set_interceptor(quiet), true);
  (void)silenced;
  if (size < 2)
    return 0;
  int column = data[0] % 4;
  bool skipHeader = data[1] & 1;
  size_t n = size - 2;
  std::unique_ptr<char[]> exact(new char[n ? n : 1]);
  memcpy(exact.get(), data + 2, n);
  const char *text = exact.get();
  for (const char *language : {"English", "Russian", ""})
  {
    int32_t c = find_csv_lang_column(text, n, language);
    check(c >= -1 && size_t(c + 1) <= n);
  }
  Receiver one(n);
  parseCsvV2(text, n, column, one, skipHeader);
  int columns[] = {column, -1, 2, column};
  Receiver several(n);
  parseCsvV2Full(text, n, columns, int(data[1] >> 1) % 5, several, skipHeader);
  return 0;
}
