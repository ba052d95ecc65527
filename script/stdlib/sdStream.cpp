/*
 * Makes byte streams usable from scripts and gives host code its calls for creating and reading
 * blobs. Apart from the clone hook, a native method first turns `this` into an SDStream with
 * svmstd_get_stream and then works through the virtual calls, so files and blobs share one set of
 * methods. The base class is built once and kept in the registry table, where the subclass
 * declaration finds it again. svmstd_create_blob likewise looks up the blob class there, so that
 * class must be registered first. An instance owns its stream: the release callback destroys it.
 */
#include "script/stdlib/sdStream.h"

#include "script/stdlib/sdSerialize.h"

#include <string.h>

#include <type_traits>

namespace
{
// The first and third names are keys in the registry table, which host code uses for lookup;
// "stream" is the name under which scripts see the class.
const char STREAM_REGISTRY_NAME[] = "std_stream";
const char STREAM_SCRIPT_NAME[] = "stream";
const char BLOB_REGISTRY_NAME[] = "std_blob";

const char INVALID_STREAM[] = "the stream is invalid";
const char IO_ERROR[] = "io error";
const char INVALID_FORMAT[] = "invalid format";
const char INVALID_PARAMETER[] = "invalid parameter";
const char INVALID_ORIGIN[] = "invalid origin";
const char NO_DATA_LEFT[] = "no data left to read";
const char CANNOT_CLONE[] = "this object cannot be cloned";

// Reads the little-endian bytes of one value in place (this machine is little-endian,
// as is every byte format the streams exchange).
template <typename T> bool read_raw(SDStream *s, T &out)
{
  // Comparing with the full size treats a short read and a negative error result alike.
  return s->read(&out, sizeof(T)) == int64_t(sizeof(T));
}

// Reads one value and pushes it (0 when the read came short: the caller pops it);
// script floats are 32-bit, so a double is narrowed.
template <typename T> bool read_and_push(SDVM *vm, SDStream *s)
{
  // Zero gives a definite value to push even if the read delivers nothing.
  T v = 0;
  bool ok = read_raw(s, v);
  if constexpr (std::is_floating_point_v<T>)
    svm_push_float(vm, float(v));
  else
    svm_push_int(vm, v);
  return ok;
}

template <typename T> void write_raw(SDStream *s, T value)
{
  s->write(&value, sizeof(T));
}

// The VM calls this when it releases an instance; the pointer may be null if the instance has no
// stream.
void release_stream(void *pointer, int64_t)
{
  if (pointer)
    static_cast<SDStream *>(pointer)->destroy();
}

int64_t stream_readblob(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  int64_t n = 0;
  svm_get_int(vm, 2, &n);
  // A stream without a known length (a pipe) is read for what it gives.
  int64_t total = s->len();
  // The request is cut to the whole length, not to what is left after the position; the read
  // settles the rest. With 100 bytes in total, a request for 500 becomes 100. The cut comes before
  // the size limit, so a huge request on a short stream still succeeds.
  if (total >= 0 && n > total)
    n = total;
  if (n > SDSTREAM_MAX_BYTES)
    return svm_raise_error(vm, IO_ERROR);
  if (n < 1)
    return svm_raise_error(vm, NO_DATA_LEFT);
  void *scratch = svm_get_scratch_buffer(vm, n);
  // Reading into scratch memory first shows how many bytes really come, so the blob can be created
  // with exactly that size.
  int64_t got = s->read(scratch, n);
  if (got <= 0)
    return svm_raise_error(vm, NO_DATA_LEFT);
  void *bytes = svmstd_create_blob(vm, got);
  if (!bytes)
    return -1;
  // The blob's creation may have moved the scratch buffer.
  memcpy(bytes, svm_get_scratch_buffer(vm, 0), size_t(got));
  return 1;
}

int64_t stream_readn(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  int64_t format = 0;
  svm_get_int(vm, 2, &format);
  bool ok = true;
  switch (format)
  {
  // The format is a character code. The type chosen decides the sign: the byte ff gives 255 for
  // 'b' and -1 for 'c'.
  case 'b':
    ok = read_and_push<uint8_t>(vm, s);
    break;
  case 'c':
    ok = read_and_push<int8_t>(vm, s);
    break;
  case 's':
    ok = read_and_push<int16_t>(vm, s);
    break;
  case 'w':
    ok = read_and_push<uint16_t>(vm, s);
    break;
  case 'i':
    ok = read_and_push<int32_t>(vm, s);
    break;
  case 'l':
    ok = read_and_push<int64_t>(vm, s);
    break;
  case 'f':
    ok = read_and_push<float>(vm, s);
    break;
  case 'd':
    ok = read_and_push<double>(vm, s);
    break;
  default:
    return svm_raise_error(vm, INVALID_FORMAT);
  }
  if (!ok)
  {
    // read_and_push has pushed a value even though the read was short, so it has to go before the
    // error is raised.
    svm_pop(vm, 1);
    return svm_raise_error(vm, IO_ERROR);
  }
  return 1;
}

int64_t stream_writen(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  int64_t format = 0;
  svm_get_int(vm, 3, &format);
  int64_t i = 0;
  float f = 0;
  switch (format)
  {
  case 'b':
  case 'c':
    // Writing keeps just the low bits, so signed and unsigned formats can share a branch: -1 and
    // 255 both write ff, and 300 (0x12c) writes 2c.
    svm_get_int(vm, 2, &i);
    write_raw(s, uint8_t(i));
    break;
  case 's':
  case 'w':
    svm_get_int(vm, 2, &i);
    write_raw(s, uint16_t(i));
    break;
  case 'i':
    svm_get_int(vm, 2, &i);
    write_raw(s, uint32_t(i));
    break;
  case 'l':
    svm_get_int(vm, 2, &i);
    write_raw(s, i);
    break;
  case 'f':
    svm_get_float(vm, 2, &f);
    write_raw(s, f);
    break;
  case 'd':
    // The value passes through a 32-bit float, so 'd' writes eight bytes but carries no more
    // precision than 'f'.
    svm_get_float(vm, 2, &f);
    write_raw(s, double(f));
    break;
  default:
    return svm_raise_error(vm, INVALID_FORMAT);
  }
  return 0;
}

int64_t stream_writeblob(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  void *data = nullptr;
  if (svmstd_get_blob_data(vm, 2, &data) < 0)
    return svm_raise_error(vm, INVALID_PARAMETER);
  int64_t size = svmstd_get_blob_size(vm, 2);
  // An empty blob skips the write and reports 0. On an error, part of the bytes may already have
  // gone out; nothing is taken back.
  if (size > 0 && s->write(data, size) != size)
    return svm_raise_error(vm, IO_ERROR);
  svm_push_int(vm, size);
  return 1;
}

int64_t stream_writestring(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  if (svm_get_type(vm, 2) != SDTYPE_STRING)
    return svm_raise_error(vm, INVALID_PARAMETER);
  const char *text = nullptr;
  int64_t length = 0;
  // The length comes with the text, so zero bytes inside a string are written too.
  svm_get_string_with_length(vm, 2, &text, &length);
  if (length > 0 && s->write(text, length) != length)
    return svm_raise_error(vm, IO_ERROR);
  svm_push_int(vm, length);
  return 1;
}

int64_t stream_seek(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  int64_t offset = 0;
  svm_get_int(vm, 2, &offset);
  int origin = SDSTREAM_SEEK_SET;
  // `this` is argument 1 and the offset argument 2, so a top of 3 means that an origin was given.
  // Without one, the offset counts from the beginning.
  if (svm_get_top(vm) >= 3)
  {
    int64_t code = 0;
    svm_get_int(vm, 3, &code);
    switch (code)
    {
    case 'b':
      origin = SDSTREAM_SEEK_SET;
      break;
    case 'c':
      origin = SDSTREAM_SEEK_CUR;
      break;
    case 'e':
      origin = SDSTREAM_SEEK_END;
      break;
    default:
      return svm_raise_error(vm, INVALID_ORIGIN);
    }
  }
  svm_push_int(vm, s->seek(offset, origin));
  return 1;
}

int64_t stream_tell(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  svm_push_int(vm, s->tell());
  return 1;
}

int64_t stream_len(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  svm_push_int(vm, s->len());
  return 1;
}

int64_t stream_eos(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  // At the end the script gets 1; otherwise the method returns no value at all. stream_flush
  // reports its success in the same way.
  if (!s->eos())
    return 0;
  svm_push_int(vm, 1);
  return 1;
}

int64_t stream_flush(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  if (s->flush() != 0)
    return 0;
  svm_push_int(vm, 1);
  return 1;
}

int64_t stream_writeobject(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  tagSDObject value{};
  svm_get_handle(vm, 2, &value);
  tagSDObject classes{};
  // Without a class table the serializer gets a null pointer, and instances then fail with an
  // error.
  bool haveClasses = svm_get_top(vm) >= 3;
  if (haveClasses)
    svm_get_handle(vm, 3, &classes);
  if (svmstd_write_object(vm, s, &value, haveClasses ? &classes : nullptr) < 0)
    return -1;
  return 0;
}

int64_t stream_readobject(SDVM *vm)
{
  SDStream *s = svmstd_get_stream(vm, 1);
  if (!s)
    return -1;
  tagSDObject classes{};
  bool haveClasses = svm_get_top(vm) >= 2;
  if (haveClasses)
    svm_get_handle(vm, 2, &classes);
  // The reader leaves the value on the stack itself, so nothing is pushed here.
  if (svmstd_read_object(vm, s, haveClasses ? &classes : nullptr) < 0)
    return -1;
  return 1;
}

// Refuses the clone, since a stream has a single owner: the instance whose release callback
// destroys it.
int64_t stream_cloned(SDVM *vm)
{
  return svm_raise_error(vm, CANNOT_CLONE);
}

// Optional arguments show as a negative count with a longer mask: "seek" needs `this` and an
// offset, and its mask also covers the origin. The row with a null name ends the loop in
// bind_rows.
const SdStreamRow STREAM_METHODS[] = {
    {"readblob", stream_readblob, 2, "xn"},
    {"readn", stream_readn, 2, "xn"},
    {"writeblob", stream_writeblob, -2, "xx"},
    {"writestring", stream_writestring, -2, "xs"},
    {"writen", stream_writen, 3, "xnn"},
    {"seek", stream_seek, -2, "xnn"},
    {"tell", stream_tell, 1, "x"},
    {"len", stream_len, 1, "x"},
    {"eos", stream_eos, 1, "x"},
    {"flush", stream_flush, 1, "x"},
    {"writeobject", stream_writeobject, -2, "x.t"},
    {"readobject", stream_readobject, -1, "xt"},
    {"_cloned", stream_cloned, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Pushes the registry slot `name`; false (nothing pushed) when absent.
bool push_registry_slot(SDVM *vm, const char *name)
{
  svm_push_registry_table(vm);
  svm_push_string(vm, name, -1);
  // The failed lookup has already taken the key, so just the registry table is left to pop. On
  // success the value lies above that table, which is then removed from beneath it.
  if (svm_get_slot_raw(vm, -2) < 0)
  {
    svm_pop(vm, 1);
    return false;
  }
  svm_remove_at(vm, -2);
  return true;
}

// Binds rows into the table or class at `target` (a negative index counted before
// the pushes below).
void bind_rows(SDVM *vm, int64_t target, const SdStreamRow *rows, bool named)
{
  for (const SdStreamRow *row = rows; row && row->name; row++)
  {
    svm_push_string(vm, row->name, -1);
    svm_create_native_closure(vm, row->function, 0);
    svm_set_native_arg_check(vm, row->paramCheck, row->typeMask);
    if (named)
      svm_set_native_closure_name(vm, -1, row->name);
    // The key and the closure now lie above the target, so its index has moved by two: -1 becomes
    // -3.
    svm_create_slot(vm, target - 2, false);
  }
}
} // namespace

SDStream *svmstd_get_stream(SDVM *vm, int64_t index)
{
  void *pointer = nullptr;
  if (svm_get_instance_pointer(vm, index, &pointer, SDSTREAM_TYPE_TAG) < 0)
    return nullptr;
  SDStream *s = static_cast<SDStream *>(pointer);
  // Both failures leave an error raised, the wrong type tag by the VM call above and an unusable
  // stream here, so callers can simply return -1.
  if (!s || !s->isValid())
  {
    svm_raise_error(vm, INVALID_STREAM);
    return nullptr;
  }
  return s;
}

// On true the instance owns the stream. On false no release callback has been set, so the stream
// still belongs to the caller.
bool svmstd_attach_stream(SDVM *vm, int64_t index, SDStream *stream)
{
  if (svm_get_type(vm, index) != SDTYPE_INSTANCE || svm_set_instance_pointer(vm, index, stream) < 0)
    return false;
  svm_set_release_callback(vm, index, release_stream);
  return true;
}

int64_t svmstd_declare_stream_class(SDVM *vm)
{
  if (push_registry_slot(vm, STREAM_REGISTRY_NAME))
  {
    // If the class already exists, the table on the stack top is left as it is.
    svm_pop(vm, 1);
    return 0;
  }
  svm_create_class(vm, false);
  svm_set_type_tag(vm, -1, SDSTREAM_TYPE_TAG);
  bind_rows(vm, -1, STREAM_METHODS, false);
  svm_push_registry_table(vm);
  svm_push_string(vm, STREAM_REGISTRY_NAME, -1);
  // The class lies under the registry table and the key, hence -3 for the copy; the slot then goes
  // into the registry table, which is at -3 once the copy is pushed.
  svm_push_copy(vm, -3);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  // Stack: target table, class.
  svm_push_string(vm, STREAM_SCRIPT_NAME, -1);
  svm_push_copy(vm, -2);
  svm_create_slot(vm, -4, false);
  svm_pop(vm, 1);
  return 0;
}

int64_t svmstd_declare_stream_subclass(SDVM *vm, const char *scriptName, uint64_t typeTag, const char *registryName,
                                       const SdStreamRow *methods, const SdStreamRow *functions)
{
  if (svm_get_type(vm, -1) != SDTYPE_TABLE)
    return svm_raise_error(vm, "table expected");
  int64_t top = svm_get_top(vm);
  // Makes sure that the base class exists. It needs the target table on the stack top, as the
  // first call also stores "stream" there.
  svmstd_declare_stream_class(vm);
  // The base class pushed by the lookup is what svm_create_class derives from.
  if (!push_registry_slot(vm, STREAM_REGISTRY_NAME) || svm_create_class(vm, true) < 0)
  {
    svm_set_top(vm, top);
    return -1;
  }
  svm_set_type_tag(vm, -1, typeTag);
  // Methods go into the new class on the top; the functions further down go into the target table
  // beneath it, at -2.
  bind_rows(vm, -1, methods, true);
  svm_push_registry_table(vm);
  svm_push_string(vm, registryName, -1);
  svm_push_copy(vm, -3);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  // Stack: target table, class.
  bind_rows(vm, -2, functions, true);
  svm_push_string(vm, scriptName, -1);
  svm_push_copy(vm, -2);
  svm_create_slot(vm, -4, false);
  svm_set_top(vm, top);
  return 0;
}

void *svmstd_create_blob(SDVM *vm, int64_t size)
{
  int64_t top = svm_get_top(vm);
  if (!push_registry_slot(vm, BLOB_REGISTRY_NAME))
    return nullptr;
  // The constructor call needs a `this` below the size: the caller's first stack slot serves, or
  // null when the stack is empty.
  if (top >= 1)
    svm_push_copy(vm, 1);
  else
    svm_push_null(vm);
  svm_push_int(vm, size);
  uint64_t tag = 0;
  void *data = nullptr;
  // The result must be an instance with exactly the blob's tag, so a different class stored under
  // the registry name is refused. Any failure puts the stack back to its old height.
  if (svm_call_closure(vm, 2, true, false) < 0 || svm_get_type(vm, -1) != SDTYPE_INSTANCE ||
      svm_get_type_tag(vm, -1, &tag) < 0 || tag != SDBLOB_TYPE_TAG || svmstd_get_blob_data(vm, -1, &data) < 0)
  {
    svm_set_top(vm, top);
    return nullptr;
  }
  // Drops the class from beneath the new blob. The returned address is not null even for size 0,
  // because an empty blob still hands out a valid address.
  svm_remove_at(vm, -2);
  return data;
}

namespace
{
SDBlob *blob_at(SDVM *vm, int64_t index)
{
  void *pointer = nullptr;
  if (svm_get_type(vm, index) != SDTYPE_INSTANCE || svm_get_instance_pointer(vm, index, &pointer, SDBLOB_TYPE_TAG) < 0)
    return nullptr;
  return static_cast<SDBlob *>(pointer);
}
} // namespace

int64_t svmstd_get_blob_data(SDVM *vm, int64_t index, void **out)
{
  SDBlob *blob = blob_at(vm, index);
  // On failure *out isn't touched, so callers must set it beforehand or check the result.
  if (!blob)
    return -1;
  *out = blob->data();
  return 0;
}

int64_t svmstd_get_blob_size(SDVM *vm, int64_t index)
{
  SDBlob *blob = blob_at(vm, index);
  // -1 means that there is no blob at the index, which keeps it apart from the 0 of an empty one.
  return blob ? blob->length() : -1;
}
