/*
 * Carries script values into jsoncpp and RapidJSON trees and back, and parses JSON text straight
 * into script values. The four tree conversions remember the stack top, run a recursive walker and
 * set the top back. Containers at depth JSON_MAX_DEPTH become null, which is what ends the walk of
 * a value that holds itself. A blob becomes an object with a size and its bytes, in a different
 * form for each tree. The text parser instead feeds RapidJSON's events to a builder whose open
 * containers live on the machine's stack.
 */
#include "prog/daruRoda/marlet/json/jsonConversions.h"

#include "prog/daruRoda/marlet/json/jsonLimits.h"
#include "prog/engine/log/log.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdStream.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace
{
// Returns literals, which live as long as the program: top_to_rapidjson refers to the text without
// copying it.
const char *placeholder_of(uint32_t type)
{
  switch (type)
  {
  case SDTYPE_USERPOINTER: return "<userpointer>";
  case SDTYPE_CLOSURE: return "<closure>";
  case SDTYPE_NATIVECLOSURE: return "<nativeclosure>";
  case SDTYPE_GENERATOR: return "<generator>";
  case SDTYPE_THREAD: return "<thread>";
  case SDTYPE_FUNCPROTO: return "<funcproto>";
  case SDTYPE_WEAKREF: return "<weakref>";
  case SDTYPE_USERDATA: return "<userdata>";
  default: return "<unsupported type>";
  }
}

bool is_walked(uint32_t type)
{
  return type == SDTYPE_TABLE || type == SDTYPE_CLASS || type == SDTYPE_INSTANCE;
}

// The blob at the stack index: its bytes and size, or false when it is none.
bool blob_at(SDVM *vm, int64_t index, const uint8_t *&bytes, int64_t &size)
{
  // The type is tested first, so the blob calls see nothing but instances. The bytes are not
  // copied: the caller has to finish with them while the instance is still on the stack.
  void *data = nullptr;
  if (svm_get_type(vm, index) != SDTYPE_INSTANCE || svmstd_get_blob_data(vm, index, &data) < 0)
    return false;
  size = svmstd_get_blob_size(vm, index);
  bytes = static_cast<const uint8_t *>(data);
  return size >= 0;
}

std::string string_at(SDVM *vm, int64_t index)
{
  const char *s = nullptr;
  int64_t n = 0;
  if (svm_get_string_with_length(vm, index, &s, &n) < 0)
    return std::string();
  return std::string(s, size_t(n));
}

std::string marlet_call_stack(SDVM *vm)
{
  int64_t top = svm_get_top(vm);
  std::string text = svmstd_format_call_stack(vm) == 0 ? string_at(vm, -1) : std::string();
  svm_set_top(vm, top);
  return text.empty() ? "[no marlet stack]" : text;
}

// An unsigned number past the signed range is read as the text reader reads its digits
// (a float): its bit pattern as an integer would turn 2^63 into -2^63.
void push_unsigned(SDVM *vm, uint64_t u)
{
  // 18446744073709551615 takes the float branch and comes out near 1.84467e+19; INT64_MAX itself
  // still fits an integer.
  if (u <= uint64_t(INT64_MAX))
    svm_push_int(vm, int64_t(u));
  else
    svm_push_float(vm, float(double(u)));
}

// ---------------------------------------------------------------------------
// Script value (stack top) to jsoncpp

std::string jsoncpp_key_text(const Json::Value &key)
{
  // An integer key 7 gives "7". Null has its own case since jsoncpp would turn it into an empty
  // string, and arrays and objects, for which asString throws, give an empty name.
  switch (key.type())
  {
  case Json::nullValue: return "null";
  case Json::intValue: return std::to_string(key.asInt64());
  case Json::uintValue: return std::to_string(key.asUInt64());
  case Json::realValue:
  case Json::stringValue:
  case Json::booleanValue: return key.asString();
  default: return std::string();
  }
}

// Reads the value at the stack top and leaves the stack as it found it. Each level keeps its
// iterator, key and value there while it descends, hence the reserve on entry.
Json::Value top_to_jsoncpp(SDVM *vm, int depth)
{
  svm_reserve_stack(vm, 8);
  uint32_t type = svm_get_type(vm, -1);
  switch (type)
  {
  case SDTYPE_NULL: return Json::Value();
  case SDTYPE_BOOL:
  {
    int64_t b = 0;
    svm_get_bool(vm, -1, &b);
    return Json::Value(b != 0);
  }
  case SDTYPE_INTEGER:
  {
    int64_t i = 0;
    svm_get_int(vm, -1, &i);
    return Json::Value(Json::Int64(i));
  }
  case SDTYPE_FLOAT:
  {
    float f = 0;
    svm_get_float(vm, -1, &f);
    return Json::Value(double(f));
  }
  case SDTYPE_STRING:
  {
    const char *s = nullptr;
    int64_t n = 0;
    svm_get_string_with_length(vm, -1, &s, &n);
    return Json::Value(s, s + n);
  }
  default: break;
  }
  if (type != SDTYPE_ARRAY && !is_walked(type))
    return Json::Value(placeholder_of(type));
  // Scalars have returned already, so at the limit it is containers that are replaced by null.
  if (depth >= JSON_MAX_DEPTH)
    return Json::Value();
  const uint8_t *bytes = nullptr;
  int64_t size = 0;
  if (type == SDTYPE_INSTANCE && blob_at(vm, -1, bytes, size))
  {
    Json::Value blob(Json::objectValue);
    blob[JSON_BLOB_MEMBER] = Json::UInt(size);
    // The member exists from here on as null and turns into an array with the first append, so a
    // blob that is empty or all zeros keeps null as its data.
    Json::Value &data = blob[JSON_BLOB_DATA_MEMBER];
    // Stores pairs of an offset and a run of nonzero bytes, leaving the zeros out: the bytes 0 'a'
    // 'b' 0 0 'c' give [1, "ab", 5, "c"].
    for (int64_t i = 0; i < size;)
    {
      if (!bytes[i])
      {
        i++;
        continue;
      }
      int64_t runEnd = i;
      while (runEnd < size && bytes[runEnd])
        runEnd++;
      data.append(Json::UInt(i));
      data.append(Json::Value(reinterpret_cast<const char *>(bytes + i), reinterpret_cast<const char *>(bytes + runEnd)));
      i = runEnd;
    }
    return blob;
  }
  // An absolute index still means the container after the iterator, key and value are pushed; -1
  // would not.
  int64_t container = svm_get_top(vm);
  Json::Value result(type == SDTYPE_ARRAY ? Json::arrayValue : Json::objectValue);
  bool reported = false;
  svm_push_null(vm);
  while (svm_iterate_next(vm, container) == 0)
  {
    Json::Value converted = top_to_jsoncpp(vm, depth + 1);
    if (type == SDTYPE_ARRAY)
      result.append(std::move(converted));
    else if (svm_get_type(vm, -2) == SDTYPE_STRING)
    {
      // The member is named by the key's characters up to its first zero byte.
      const char *s = nullptr;
      svm_get_string(vm, -2, &s);
      result[s] = std::move(converted);
    }
    else
    {
      // With the value popped the key is on top, where top_to_jsoncpp and the type name below
      // expect it. One slot is then left to pop, so this branch skips the common pop of two.
      svm_pop(vm, 1);
      std::string name = jsoncpp_key_text(top_to_jsoncpp(vm, depth + 1));
      // Reports once per container: a table with the keys 7 and 8 logs one line, and a nested
      // table has its own flag.
      if (!reported)
      {
        reported = true;
        logerr("non-string (%s '%s') key in marlet_to_jsoncpp()\n%s", svm_get_type_name(svm_get_type(vm, -1)), name.c_str(),
               marlet_call_stack(vm).c_str());
      }
      result[name] = std::move(converted);
      svm_pop(vm, 1);
      continue;
    }
    svm_pop(vm, 2);
  }
  svm_set_top(vm, container);
  return result;
}

// ---------------------------------------------------------------------------
// Script value (stack top) to RapidJSON

void top_to_rapidjson(SDVM *vm, rapidjson::Value &out, rapidjson::Document::AllocatorType &allocator, int depth)
{
  svm_reserve_stack(vm, 8);
  uint32_t type = svm_get_type(vm, -1);
  switch (type)
  {
  case SDTYPE_NULL: out.SetNull(); return;
  case SDTYPE_BOOL:
  {
    int64_t b = 0;
    svm_get_bool(vm, -1, &b);
    out.SetBool(b != 0);
    return;
  }
  case SDTYPE_INTEGER:
  {
    int64_t i = 0;
    svm_get_int(vm, -1, &i);
    out.SetInt64(i);
    return;
  }
  case SDTYPE_FLOAT:
  {
    float f = 0;
    svm_get_float(vm, -1, &f);
    out.SetDouble(double(f));
    return;
  }
  case SDTYPE_STRING:
  {
    const char *s = nullptr;
    int64_t n = 0;
    svm_get_string_with_length(vm, -1, &s, &n);
    out.SetString(s, rapidjson::SizeType(n), allocator);
    return;
  }
  default: break;
  }
  if (type != SDTYPE_ARRAY && !is_walked(type))
  {
    out.SetString(rapidjson::StringRef(placeholder_of(type)));
    return;
  }
  if (depth >= JSON_MAX_DEPTH)
  {
    out.SetNull();
    return;
  }
  const uint8_t *bytes = nullptr;
  int64_t size = 0;
  if (type == SDTYPE_INSTANCE && blob_at(vm, -1, bytes, size))
  {
    out.SetObject();
    out.AddMember(rapidjson::StringRef(JSON_BLOB_MEMBER), rapidjson::Value(int64_t(size)), allocator);
    rapidjson::Value data;
    // The bytes go in as one string with its length, zeros included, where jsoncpp gets offsets
    // and runs.
    data.SetString(reinterpret_cast<const char *>(bytes), rapidjson::SizeType(size), allocator);
    out.AddMember(rapidjson::StringRef(JSON_BLOB_DATA_MEMBER), data, allocator);
    return;
  }
  int64_t container = svm_get_top(vm);
  if (type == SDTYPE_ARRAY)
    out.SetArray();
  else
    out.SetObject();
  svm_push_null(vm);
  while (svm_iterate_next(vm, container) == 0)
  {
    // An array entry's key is its index and is ignored. In other containers an entry whose key is
    // not a string is left out without a report: {[7] = "a"} gives {}.
    if (type == SDTYPE_ARRAY || svm_get_type(vm, -2) == SDTYPE_STRING)
    {
      rapidjson::Value converted;
      top_to_rapidjson(vm, converted, allocator, depth + 1);
      if (type == SDTYPE_ARRAY)
        out.PushBack(converted, allocator);
      else
      {
        const char *s = nullptr;
        int64_t n = 0;
        // The key keeps its full length here, zero bytes included, unlike in the jsoncpp tree.
        svm_get_string_with_length(vm, -2, &s, &n);
        rapidjson::Value name(s, rapidjson::SizeType(n), allocator);
        out.AddMember(name, converted, allocator);
      }
    }
    svm_pop(vm, 2);
  }
  svm_set_top(vm, container);
}

// ---------------------------------------------------------------------------
// Trees to script values (pushed)

// A new blob of the size on the stack with the bytes copied to its start (cut at its
// end); null when the size is out of range or the blob class is missing.
uint8_t *push_blob(SDVM *vm, int64_t size)
{
  // Every path leaves one value on the stack, the blob or null, so callers can return straight
  // after a null pointer. The bytes are copied by the caller, who has to cut them at size.
  if (size < 0 || size > INT32_MAX)
  {
    svm_push_null(vm);
    return nullptr;
  }
  void *data = svmstd_create_blob(vm, size);
  if (!data)
    svm_push_null(vm);
  return static_cast<uint8_t *>(data);
}

// Pushes exactly one value on every path; the loops below count on that when they address the
// array at -2 and the table at -3.
void push_jsoncpp(SDVM *vm, const Json::Value &v, int depth)
{
  svm_reserve_stack(vm, 4);
  switch (v.type())
  {
  case Json::nullValue: svm_push_null(vm); return;
  case Json::booleanValue: svm_push_bool(vm, v.asBool()); return;
  case Json::stringValue:
  {
    const char *b = nullptr, *e = nullptr;
    v.getString(&b, &e);
    svm_push_string(vm, b, e - b);
    return;
  }
  case Json::intValue: svm_push_int(vm, v.asInt64()); return;
  case Json::uintValue: svm_push_int(vm, int64_t(v.asUInt64())); return;
  case Json::realValue: svm_push_float(vm, float(v.asDouble())); return;
  default: break;
  }
  if (depth >= JSON_MAX_DEPTH)
  {
    svm_push_null(vm);
    return;
  }
  if (v.isArray())
  {
    svm_create_array(vm, 0);
    for (const Json::Value &e : v)
    {
      push_jsoncpp(vm, e, depth + 1);
      svm_append_to_array(vm, -2);
    }
    return;
  }
  // The presence of this member alone makes the object a blob; members other than the size and the
  // data are then ignored.
  const Json::Value *size = v.find(JSON_BLOB_MEMBER, JSON_BLOB_MEMBER + strlen(JSON_BLOB_MEMBER));
  if (size)
  {
    // Only a number in 0..INT32_MAX is a size: asUInt would throw on anything else.
    bool integer = size->type() == Json::intValue || size->type() == Json::uintValue;
    // -1 makes push_blob push null. 2147483648 passes this line as a 64-bit integer and is refused
    // there by the range check.
    int64_t n = integer && size->isInt64() ? size->asInt64() : -1;
    uint8_t *bytes = push_blob(vm, n);
    if (!bytes)
      return;
    const Json::Value *data = v.find(JSON_BLOB_DATA_MEMBER, JSON_BLOB_DATA_MEMBER + strlen(JSON_BLOB_DATA_MEMBER));
    if (!data || !data->isArray())
      return;
    // Takes the array in pairs, so an odd element at the end is not read. A malformed pair is
    // skipped without giving up those after it.
    for (Json::ArrayIndex i = 0; i + 1 < data->size(); i += 2)
    {
      const Json::Value &offset = (*data)[i];
      const Json::Value &run = (*data)[i + 1];
      if (!offset.isIntegral() || !offset.isUInt64() || !run.isString())
        continue;
      uint64_t at = offset.asUInt64();
      const char *b = nullptr, *e = nullptr;
      run.getString(&b, &e);
      size_t length = strnlen(b, size_t(e - b));
      // Must come before the subtraction below, which is unsigned and would wrap. With size 3,
      // offset 1 and the run xyz, min(3, 3 - 1) copies xy and leaves the z out.
      if (at >= uint64_t(n))
        continue;
      memcpy(bytes + at, b, std::min<uint64_t>(length, uint64_t(n) - at));
    }
    return;
  }
  svm_create_table(vm);
  for (auto it = v.begin(); it != v.end(); ++it)
  {
    const char *b = nullptr;
    const char *e = nullptr;
    b = it.memberName(&e);
    svm_push_string(vm, b, e - b);
    push_jsoncpp(vm, *it, depth + 1);
    svm_set_slot_raw(vm, -3);
  }
}

void push_rapidjson(SDVM *vm, const rapidjson::Value &v, int depth)
{
  svm_reserve_stack(vm, 4);
  // The order matters: a small number passes IsInt64 and IsUint64 alike and has to take the signed
  // branch, and IsNumber is true for integers too, so floats come after both.
  if (v.IsNull())
    svm_push_null(vm);
  else if (v.IsBool())
    svm_push_bool(vm, v.GetBool());
  else if (v.IsString())
    svm_push_string(vm, v.GetString(), v.GetStringLength());
  else if (v.IsInt64())
    svm_push_int(vm, v.GetInt64());
  else if (v.IsUint64())
    push_unsigned(vm, v.GetUint64());
  else if (v.IsNumber())
    svm_push_float(vm, float(v.GetDouble()));
  else if (depth >= JSON_MAX_DEPTH)
    svm_push_null(vm);
  else if (v.IsArray())
  {
    svm_create_array(vm, 0);
    for (const rapidjson::Value &e : v.GetArray())
    {
      push_rapidjson(vm, e, depth + 1);
      svm_append_to_array(vm, -2);
    }
  }
  else
  {
    auto size = v.FindMember(JSON_BLOB_MEMBER);
    if (size != v.MemberEnd())
    {
      // Only an integer in 0..INT32_MAX is a size: GetInt asserts on anything else.
      int64_t n = size->value.IsInt64() ? size->value.GetInt64() : -1;
      uint8_t *bytes = push_blob(vm, n);
      auto data = v.FindMember(JSON_BLOB_DATA_MEMBER);
      // Cut at the blob's end: size 2 with abcdef stores ab. A null pointer means that null was
      // pushed instead of a blob.
      if (bytes && data != v.MemberEnd() && data->value.IsString())
        memcpy(bytes, data->value.GetString(), std::min<size_t>(data->value.GetStringLength(), size_t(n)));
      return;
    }
    svm_create_table(vm);
    for (auto &m : v.GetObject())
    {
      svm_push_string(vm, m.name.GetString(), m.name.GetStringLength());
      push_rapidjson(vm, m.value, depth + 1);
      svm_create_slot(vm, -3, false);
    }
  }
}
} // namespace

Json::Value marlet_to_jsoncpp(const Sdbind::Object &value)
{
  SDVM *vm = value.getVM();
  if (!vm)
    return Json::Value();
  int64_t top = svm_get_top(vm);
  value.push();
  Json::Value result = top_to_jsoncpp(vm, 0);
  svm_set_top(vm, top);
  return result;
}

Sdbind::Object jsoncpp_to_marlet(SDVM *vm, const Json::Value &value)
{
  int64_t top = svm_get_top(vm);
  push_jsoncpp(vm, value, 0);
  // The object has to be made before the top is set back, while the value still occupies its slot.
  Sdbind::Object result = Sdbind::Object::fromStack(vm, -1);
  svm_set_top(vm, top);
  return result;
}

rapidjson::Document marlet_to_rapidjson(const Sdbind::Object &value)
{
  rapidjson::Document document;
  SDVM *vm = value.getVM();
  if (!vm)
    return document;
  int64_t top = svm_get_top(vm);
  value.push();
  // The document is the root value and its own allocator holds the strings, so they live as long
  // as the document that is returned.
  top_to_rapidjson(vm, document, document.GetAllocator(), 0);
  svm_set_top(vm, top);
  return document;
}

Sdbind::Object rapidjson_to_marlet(SDVM *vm, const rapidjson::Value &value)
{
  int64_t top = svm_get_top(vm);
  push_rapidjson(vm, value, 0);
  Sdbind::Object result = Sdbind::Object::fromStack(vm, -1);
  svm_set_top(vm, top);
  return result;
}

void add_rapidjson_blob_member(rapidjson::Value &object, const char *name, const void *bytes, int length,
                               rapidjson::Document::AllocatorType &allocator)
{
  rapidjson::Value blob(rapidjson::kObjectType);
  blob.AddMember(rapidjson::StringRef(JSON_BLOB_MEMBER), rapidjson::Value(length), allocator);
  rapidjson::Value data;
  // The bytes are copied into the allocator, unlike the name. The length must not be negative, as
  // the cast to an unsigned type would make it huge.
  data.SetString(static_cast<const char *>(bytes), rapidjson::SizeType(length), allocator);
  blob.AddMember(rapidjson::StringRef(JSON_BLOB_DATA_MEMBER), data, allocator);
  object.AddMember(rapidjson::StringRef(name), blob, allocator);
}

namespace
{
// Builds the value on the machine's stack as RapidJSON's reader reports it.
struct StackBuilder
{
  // The outermost container is held in current alone, so 129 nested levels fit and the 130th is
  // refused.
  static constexpr size_t MAX_KINDS = 128;
  enum Kind : uint8_t
  {
    NONE,
    TABLE,
    ARRAY
  };

  SDVM *vm = nullptr;
  // The innermost open container; kinds holds the ones around it, outermost first.
  Kind current = NONE;
  Kind kinds[MAX_KINDS] = {};
  size_t kindCount = 0;
  bool nestingLimit = false;

  // Stores the value just pushed into the container below it. In a table the key lies between
  // them, so the table is at -3; at the root the value simply stays on the stack. Returning false
  // makes the reader stop.
  bool add()
  {
    if (current == TABLE)
      return svm_set_slot_raw(vm, -3) == 0;
    if (current == ARRAY)
      return svm_append_to_array(vm, -2) == 0;
    return true;
  }
  // The new container stays on the stack above its parent, and above its key when the parent is a
  // table, and is not stored there until close().
  bool open(bool isTable)
  {
    if (current != NONE)
    {
      if (kindCount >= MAX_KINDS)
      {
        nestingLimit = true;
        return false;
      }
      kinds[kindCount++] = current;
    }
    svm_reserve_stack(vm, 4);
    if (isTable)
      svm_create_table(vm);
    else
      svm_create_array(vm, 0);
    current = isTable ? TABLE : ARRAY;
    return true;
  }
  bool close()
  {
    if (current == ARRAY)
      svm_resize_array(vm, -1, svm_get_size(vm, -1));
    // The parent has to be current again before add(), which picks the store by it. For {"a": [1]}
    // the stack holds table, key and array when the array ends, and add() then leaves just the
    // table.
    current = kindCount ? kinds[--kindCount] : NONE;
    return add();
  }

  bool Null()
  {
    svm_push_null(vm);
    return add();
  }
  bool Bool(bool b)
  {
    svm_push_bool(vm, b);
    return add();
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Int64(u); }
  bool Int64(int64_t i)
  {
    svm_push_int(vm, i);
    return add();
  }
  bool Uint64(uint64_t u)
  {
    push_unsigned(vm, u);
    return add();
  }
  bool Double(double d)
  {
    svm_push_float(vm, float(d));
    return add();
  }
  bool RawNumber(const char *, rapidjson::SizeType, bool) { return false; }
  bool String(const char *s, rapidjson::SizeType n, bool)
  {
    svm_push_string(vm, s, n);
    return add();
  }
  bool StartObject() { return open(true); }
  // The key waits on the stack for its value, so add() is not called.
  bool Key(const char *s, rapidjson::SizeType n, bool)
  {
    svm_push_string(vm, s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }
};
} // namespace

std::optional<std::string> parse_json_with_rapidjson(SDVM *vm, const char *text, size_t length)
{
  int64_t top = svm_get_top(vm);
  StackBuilder builder;
  builder.vm = vm;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text, length);
  rapidjson::ParseResult result = reader.Parse(stream, builder);
  if (!result.IsError())
    return std::nullopt;
  // Throws away the containers and keys left half built at the point of the error.
  svm_set_top(vm, top);
  char message[160];
  // Tested first because the reader reports a stop by the builder as its own general error, which
  // says nothing of the depth.
  if (builder.nestingLimit)
    snprintf(message, sizeof(message), "JSON parse error: nested levels limit reached %lu", (unsigned long)builder.kindCount);
  else
  {
    int code = int(result.Code());
    const char *english = code >= 1 && code <= 17 ? rapidjson::GetParseError_En(result.Code()) : "Unknown error.";
    snprintf(message, sizeof(message), "JSON parse error: %s (%u)", english, unsigned(result.Offset()));
  }
  return std::string(message);
}
