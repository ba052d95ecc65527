// The string library's formatter on fuzz bytes: a format string and arguments whose
// kinds come from the input. Input: the format, a 0xFF byte, then one kind byte per
// argument (integer, float, bool, string, null, table), each followed by the 8 bytes
// its value is made of. The text produced must fit the length reported.
#include "script/stdlib/svmStd.h"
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

constexpr size_t MAX_ARGS = 24;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  SDVM *vm = the_vm();
  const uint8_t *split = static_cast<const uint8_t *>(memchr(data, 0xFF, size));
  size_t formatSize = split ? size_t(split - data) : size;
  svm_set_top(vm, 0);
  svm_reserve_stack(vm, MAX_ARGS + 4);
  svm_push_string(vm, reinterpret_cast<const char *>(data), int64_t(formatSize));
  size_t p = split ? formatSize + 1 : size;
  for (size_t n = 0; n < MAX_ARGS && p < size; n++)
  {
    uint8_t kind = data[p++];
    uint64_t raw = 0;
    size_t take = size - p < 8 ? size - p : 8;
    memcpy(&raw, data + p, take);
    p += take;
    switch (kind % 6)
    {
    case 0: svm_push_int(vm, int64_t(raw)); break;
    case 1:
    {
      float f;
      uint32_t bits = uint32_t(raw);
      memcpy(&f, &bits, sizeof(f));
      svm_push_float(vm, f);
      break;
    }
    case 2: svm_push_bool(vm, raw & 1); break;
    case 3: svm_push_string(vm, reinterpret_cast<const char *>(data + p - take), int64_t(take)); break;
    case 4: svm_push_null(vm); break;
    default: svm_create_table(vm); break;
    }
  }
  int64_t length = -1;
  char *text = nullptr;
  if (svmstd_format(vm, 1, &length, &text) == 0)
  {
    if (length < 0 || !text || text[length] != 0)
      abort();
  }
  svm_set_top(vm, 0);
  return 0;
}
