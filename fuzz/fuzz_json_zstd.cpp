// The JSON reader through its zstd window with 64-byte halves, so that tokens cross the
// middle and the window moves on short inputs: the fuzz bytes are compressed and read
// through the window; whatever it reads, the text path reads the same. The raw bytes are
// also offered as a (mostly broken) frame.
#include "prog/daruRoda/marlet/json/directJsonReader.h"
#include "prog/daruRoda/marlet/json/directJsonWriter.h"

#include <zstd.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace
{
constexpr size_t HALF = 64;

void check_at(bool ok, int line)
{
  if (ok)
    return;
  fprintf(stderr, "invariant broken at line %d\n", line);
  abort();
}
#define check(ok) check_at((ok), __LINE__)

SDVM *the_vm()
{
  static SDVM *vm = svm_create_vm(64);
  return vm;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  SDVM *vm = the_vm();
  int64_t top = svm_get_top(vm);
  std::string frame(ZSTD_compressBound(size), '\0');
  size_t n = ZSTD_compress(frame.data(), frame.size(), data, size, 1);
  check(!ZSTD_isError(n));
  frame.resize(n);
  std::string error;
  std::string windowed;
  const bool whole = parse_json_zstd_window(vm, frame.data(), frame.size(), error, HALF);
  if (whole)
  {
    windowed = marlet_slot_to_json_string(vm, -1, false);
    svm_set_top(vm, top);
    const char *text = reinterpret_cast<const char *>(data);
    check(parse_json_text(vm, text, text + size, error));
    check(marlet_slot_to_json_string(vm, -1, false) == windowed);
  }
  svm_set_top(vm, top);
  // A cut frame fails, unless the document ended before the cut (the reader stops at the
  // end of the value, and a NUL ends the text): then it reads what the whole frame gave.
  // Either way it never reads what decompression did not produce.
  if (n > 1 && parse_json_zstd_window(vm, frame.data(), n - 1, error, HALF))
    check(size == 0 || (whole && marlet_slot_to_json_string(vm, -1, false) == windowed));
  svm_set_top(vm, top);
  parse_json_zstd_window(vm, data, size, error, HALF);
  svm_set_top(vm, top);
  return 0;
}
