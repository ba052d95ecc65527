// The byte regular-expression engine on fuzz bytes: compile a pattern, then match,
// search and read every group's record over a text. Input: the pattern, a 0xFF byte,
// then the text (both taken up to their first zero byte, as the library passes them).
// A compiled expression's spans must lie inside the text searched.
#include "script/stdlib/sdRegexp.h"
#include "script/vm/svmApi.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{
SDVM *the_vm()
{
  static SDVM *vm = svm_create_vm(256);
  return vm;
}

// Keeps the inputs small enough that a polynomial match stays quick.
constexpr size_t MAX_PART = 512;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const uint8_t *split = static_cast<const uint8_t *>(memchr(data, 0xFF, size));
  size_t patternSize = split ? size_t(split - data) : size;
  std::string pattern(reinterpret_cast<const char *>(data), patternSize > MAX_PART ? MAX_PART : patternSize);
  std::string text;
  if (split)
  {
    size_t rest = size - patternSize - 1;
    text.assign(reinterpret_cast<const char *>(split + 1), rest > MAX_PART ? MAX_PART : rest);
  }
  pattern = pattern.c_str();
  text = text.c_str();
  const char *error = nullptr;
  Rex *exp = svmstd_rex_compile(svm_get_heap(the_vm()), pattern.c_str(), &error);
  if (!exp)
  {
    if (!error || !*error)
      abort();
    return 0;
  }
  svmstd_rex_match(exp, text.c_str());
  const char *begin = text.c_str(), *end = begin + text.size();
  for (size_t start = 0; start <= text.size(); start += 1 + text.size() / 4)
  {
    svmstd_rex_clear_subexps(exp);
    const char *b = nullptr, *e = nullptr;
    if (!svmstd_rex_search_range(exp, begin + start, end, &b, &e))
      continue;
    if (b < begin + start || b > end || e < b || e > end)
      abort();
    for (int64_t i = 0; i < svmstd_rex_get_subexp_count(exp); i++)
    {
      RexMatch m;
      if (!svmstd_rex_get_subexp(exp, i, &m))
        abort();
      if (m.begin && (m.begin < begin || m.len < 0 || m.begin + m.len > end))
        abort();
    }
  }
  svmstd_rex_free(exp);
  return 0;
}
