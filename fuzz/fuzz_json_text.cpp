// The JSON reader on unterminated fuzz bytes (a block of exactly the input's size, so a read
// past its end is caught), then the writers and the four conversions on what it read: the
// written text reads back and writes the same again, and both trees give the same text back
// (for documents without a "!blob!" key, which the trees read as a blob).
// The strict RapidJSON reader runs on the same bytes.
#include "prog/daruRoda/marlet/json/directJsonReader.h"
#include "prog/daruRoda/marlet/json/directJsonWriter.h"
#include "prog/daruRoda/marlet/json/jsonConversions.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace
{
// A broken invariant names itself before the abort, so a saved input says which one it broke.
void check_that(bool ok, const char *what)
{
  if (ok)
    return;
  fprintf(stderr, "fuzz_json_text: invariant broken: %s\n", what);
  abort();
}
#define check(cond) check_that((cond), #cond)

SDVM *the_vm()
{
  static SDVM *vm = svm_create_vm(64);
  return vm;
}

std::string parse_and_write(SDVM *vm, const std::string &text, bool &ok)
{
  std::string error;
  ok = parse_json_text(vm, text.data(), text.data() + text.size(), error);
  std::string out = ok ? marlet_slot_to_json_string(vm, -1, false) : std::string();
  svm_pop(vm, 1);
  return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  SDVM *vm = the_vm();
  int64_t top = svm_get_top(vm);
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  memcpy(exact.get(), data, size);
  std::string error;
  bool ok = parse_json_text(vm, exact.get(), exact.get() + size, error);
  check(svm_get_top(vm) == top + 1);
  check(ok == error.empty());
  if (ok)
  {
    Sdbind::Object value = Sdbind::Object::fromStack(vm, -1);
    std::string compact = marlet_to_json_string(value, false);
    std::string pretty = marlet_to_json_string(value, true);
    bool again = false;
    std::string rewritten = parse_and_write(vm, compact, again);
    check(again);
    std::string fromPretty = parse_and_write(vm, pretty, again);
    check(again && fromPretty == rewritten);
    std::string once = parse_and_write(vm, rewritten, again);
    check(again && once == rewritten);

    // In both trees an object with a member "!blob!" stands for a blob, so a table holding
    // that key comes back as a blob (or as null, when the member is no size): the trip is
    // the same value only for documents without it. The text test is conservative: a
    // key that merely ends in those characters is skipped too.
    if (compact.find("\"!blob!\":") == std::string::npos)
    {
      std::string viaJsoncpp = marlet_to_json_string(jsoncpp_to_marlet(vm, marlet_to_jsoncpp(value)), false);
      rapidjson::Document d = marlet_to_rapidjson(value);
      std::string viaRapid = marlet_to_json_string(rapidjson_to_marlet(vm, d), false);
      check(viaJsoncpp == compact);
      check(viaRapid == compact);
    }
  }
  svm_set_top(vm, top);
  if (!parse_json_with_rapidjson(vm, exact.get(), size))
    check(svm_get_top(vm) == top + 1);
  svm_set_top(vm, top);
  return 0;
}
