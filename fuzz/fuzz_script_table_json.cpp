// Builds a script table or array of tables from arbitrary bytes and writes it as a JSON
// post body: whatever the keys and values hold, the body is strict JSON (jsoncpp
// reads it whole in its strict mode) made of objects whose members are all strings.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <json/json.h>

#include <memory>

#include <string>

#include "launcher/host/natives/httpNatives.h"
#include "prog/engine/osApiWrappers/mainThread.h"

// The condition is evaluated exactly once and is not tied to NDEBUG, so calls that do real work,
// such as the conversion and the parse below, may stand inside it.
#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
struct Reader
{
  const uint8_t *data;
  size_t size;
  // An exhausted reader yields 0 instead of reading on, so the builders always finish: from there
  // pushValue pushes an empty string.
  uint8_t byte() { return size ? (size--, *data++) : 0; }
  std::string text()
  {
    // At most 23 bytes, then cut to what remains, so size cannot wrap below zero.
    size_t n = byte() % 24;
    n = n < size ? n : size;
    std::string s(reinterpret_cast<const char *>(data), n);
    data += n;
    size -= n;
    return s;
  }
};

// Pushes one value; nested tables at most two levels down.
void pushValue(SDVM *vm, Reader &in, int depth)
{
  // Remainders 0 to 4 choose scalars; 5 and 6 both choose a table.
  switch (in.byte() % 7)
  {
  case 0:
  {
    std::string s = in.text();
    svm_push_string(vm, s.data(), int64_t(s.size()));
    break;
  }
  case 1: svm_push_int(vm, int64_t(in.byte()) * 1000003 - 77777); break;
  case 2: svm_push_float(vm, float(in.byte()) / 7.0f); break;
  case 3: svm_push_bool(vm, in.byte() & 1); break;
  case 4: svm_push_null(vm); break;
  default:
    svm_create_table(vm);
    // The count byte is consumed even at depth 2, where the table stays empty.
    for (int n = in.byte() % 4; n > 0 && depth < 2; n--)
    {
      std::string key = in.text();
      svm_push_string(vm, key.data(), int64_t(key.size()));
      pushValue(vm, in, depth + 1);
      // Key and value lie above the table, which puts it at -3.
      svm_set_slot_raw(vm, -3);
    }
  }
}

void pushTable(SDVM *vm, Reader &in)
{
  svm_create_table(vm);
  for (int n = in.byte() % 6; n > 0 && in.size; n--)
  {
    // An odd byte gives a text key, an even one an integer key, so the writer also meets keys that
    // are not strings.
    if (in.byte() & 1)
    {
      std::string key = in.text();
      svm_push_string(vm, key.data(), int64_t(key.size()));
    }
    else
      svm_push_int(vm, in.byte());
    pushValue(vm, in, 0);
    svm_set_slot_raw(vm, -3);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static SDVM *vm = []
  {
    mark_main_thread();
    return svm_create_vm(256);
  }();
  if (size > 2048)
    return 0;
  Reader in{data, size};
  // The VM outlives each input, so its stack is cut back to this height afterwards.
  const int64_t top = svm_get_top(vm);
  const bool array = in.byte() & 1;
  if (array)
  {
    svm_create_array(vm, 0);
    for (int n = in.byte() % 4; n > 0; n--)
    {
      pushTable(vm, in);
      svm_append_to_array(vm, -2);
    }
  }
  else
    pushTable(vm, in);
  std::string body;
  {
    // The inner block destroys this handle before the stack is reset.
    Sdbind::Object value = Sdbind::Object::fromStack(vm, -1);
    check(scriptValueToJsonBody(value, body));
  }
  svm_set_top(vm, top);

  Json::CharReaderBuilder builder;
  // Strict mode also refuses repeated member names and text after the root.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value doc;
  std::string errors;
  check(reader->parse(body.data(), body.data() + body.size(), &doc, &errors));
  check(doc.isArray() == array);
  auto objectOfStrings = [](const Json::Value &v)
  {
    check(v.isObject());
    // Numbers, nulls and nested tables must all have come out as strings too.
    for (const Json::Value &member : v)
      check(member.isString());
  };
  if (array)
    for (const Json::Value &element : doc)
      objectOfStrings(element);
  else
    objectOfStrings(doc);
  return 0;
}
