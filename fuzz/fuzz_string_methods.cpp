// The string methods that walk bytes by hand (subst, replace, split, indexof, the case
// ranges) and number parsing (tointeger with a base), run on fuzz bytes. Input: a
// selector byte, then up to three 0xFF-separated fields (the string and two arguments).
#include "script/vm/svmApi.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace
{
// One VM is kept for all inputs, so call_method empties its stack on every way out.
SDVM *the_vm()
{
  static SDVM *vm = svm_create_vm(256);
  return vm;
}

void push_text(SDVM *vm, const std::string &s)
{
  svm_push_string(vm, s.data(), int64_t(s.size()));
}

// Folds text into -20 to 20, giving negative and past-the-end positions for short strings. Empty
// text gives -20; "A" is 65, 65 % 41 is 24, so 4. Unsigned arithmetic lets long text wrap
// harmlessly.
int64_t small_int(const std::string &s)
{
  uint64_t v = 0;
  for (unsigned char c : s)
    v = v * 31 + c;
  return int64_t(v % 41) - 20;
}

// Calls the method on the string with the arguments pushed by pushArgs.
template <typename F> void call_method(SDVM *vm, const std::string &self, const char *name, F pushArgs)
{
  push_text(vm, self);
  svm_push_string(vm, name, -1);
  if (svm_get_slot(vm, -2) != 0)
  {
    svm_set_top(vm, 0);
    return;
  }
  // The string is pushed again above the method as the call's receiver, which is the 1 counted in
  // n. pushArgs must return exactly the number of values it pushes.
  svm_push_copy(vm, -2);
  int64_t n = 1 + pushArgs();
  // The result is not examined: a method that raises a script error is an accepted outcome.
  svm_call_closure(vm, n, false, false);
  svm_set_top(vm, 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  SDVM *vm = the_vm();
  std::vector<std::string> fields(1);
  // A third separator opens a fourth field, which ends the loop; the resize then drops it, so
  // later bytes are ignored. With fewer separators the missing fields become empty.
  for (size_t i = 1; i < size && fields.size() <= 3; i++)
  {
    if (data[i] == 0xFF)
      fields.emplace_back();
    else
      fields.back() += char(data[i]);
  }
  fields.resize(3);
  // Bound only after the resize, since growing the vector could move the strings.
  const std::string &s = fields[0], &a = fields[1], &b = fields[2];
  switch (data[0] % 7)
  {
  case 0:
    call_method(vm, s, "subst",
                [&]
                {
                  push_text(vm, a);
                  svm_create_table(vm);
                  push_text(vm, a);
                  push_text(vm, b);
                  // The table maps the second field to the third, so text in the first field can
                  // name a key that exists.
                  svm_create_slot(vm, -3, false);
                  svm_push_int(vm, small_int(b));
                  return int64_t(3);
                });
    break;
  case 1:
    call_method(vm, s, "replace",
                [&]
                {
                  push_text(vm, a);
                  push_text(vm, b);
                  return int64_t(2);
                });
    break;
  case 2:
    call_method(vm, s, "split",
                [&]
                {
                  // Selector 0x80 (128 % 7 is 2) with an empty field calls split without
                  // arguments; selector 0x02 passes an empty separator instead.
                  if (a.empty() && (data[0] & 0x80))
                    return int64_t(0);
                  push_text(vm, a);
                  return int64_t(1);
                });
    break;
  case 3:
    call_method(vm, s, "indexof",
                [&]
                {
                  push_text(vm, a);
                  svm_push_int(vm, small_int(b));
                  return int64_t(2);
                });
    break;
  case 4:
  case 5:
    call_method(vm, s, data[0] % 7 == 4 ? "tolower" : "toupper",
                [&]
                {
                  svm_push_int(vm, small_int(a));
                  svm_push_int(vm, small_int(b));
                  return int64_t(2);
                });
    break;
  default:
    call_method(vm, s, "tointeger",
                [&]
                {
                  // Shifts the range to 0 to 40, so bases 0, 1 and above 36 are tried as well as
                  // usable ones.
                  svm_push_int(vm, small_int(a) + 20);
                  return int64_t(1);
                });
    break;
  }
  return 0;
}
