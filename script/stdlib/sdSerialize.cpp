/*
 * Turns a script value into a framed, tagged byte record and rebuilds the value from such a
 * record. Both directions recurse over the value: Writer picks a tag by type and the shortest
 * payload, and Reader dispatches on the tag's high nibble and leaves each finished value on the VM
 * stack. Repeated strings and classes are written as indices, which works because both sides
 * number them in order of first appearance. Instances go through script code: the result of
 * __getstate is stored, then handed to __setstate on a newly constructed object. A failure records
 * its message, unwinds as false and is raised once, at the end of run.
 */
#include "script/stdlib/sdSerialize.h"

#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"
#include "script/vm/sdTable.h"
#include "script/vm/sdVM.h"
#include "script/vm/sharedState.h"

#include <string.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
const uint8_t START_MARKER = 0xEA;
const uint8_t END_MARKER = 0xFA;
const uint8_t TAG_NULL = 0x01;
const uint8_t TAG_FALSE = 0x10;
const uint8_t TAG_TRUE = 0x11;
const uint8_t TAG_SMALL_INT = 0x20; // + value + 1 for -1..2
const uint8_t TAG_INT8 = 0x24;
const uint8_t TAG_INT16 = 0x25;
const uint8_t TAG_INT32 = 0x26;
const uint8_t TAG_INT64 = 0x27;
const uint8_t TAG_FLOAT_MINUS_ONE = 0x30;
const uint8_t TAG_FLOAT32 = 0x36;
// Accepted by the reader, which narrows the double to float; writeFloat emits only the one-byte
// forms and TAG_FLOAT32.
const uint8_t TAG_FLOAT64 = 0x37;
const uint8_t TAG_EMPTY_STRING = 0x40;
const uint8_t TAG_STRING8 = 0x41;
const uint8_t TAG_STRING16 = 0x42;
const uint8_t TAG_STRING32 = 0x43;
const uint8_t TAG_STRING_REF8 = 0x44;
const uint8_t TAG_STRING_REF16 = 0x45;
const uint8_t TAG_STRING_REF32 = 0x46;
const uint8_t TAG_EMPTY_ARRAY = 0x50;
const uint8_t TAG_ARRAY8 = 0x51;
const uint8_t TAG_ARRAY32 = 0x52;
const uint8_t TAG_EMPTY_TABLE = 0x60;
const uint8_t TAG_TABLE8 = 0x61;
const uint8_t TAG_TABLE32 = 0x62;
const uint8_t TAG_CLASS_REF = 0x70;
// Shares the high nibble of class references, so a reference's low nibble must stay at 14 or
// below. MAX_CLASSES guarantees that.
const uint8_t TAG_CLASS_NEW = 0x7F;

// The one-byte floats, in tag order from 0x30.
const float SMALL_FLOATS[] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 2.0f};

// The highest index is 3837, and 3837 / 256 = 14, so the largest reference tag is 0x7E. An index
// of 3840 would give 0x7F and be read as TAG_CLASS_NEW.
const int64_t MAX_CLASSES = 3838;
// The name's length is stored in one byte, and readClass reads the name into a 256-byte array.
const size_t MAX_CLASS_NAME = 255;
// Without a known stream length, containers and strings reserve at most this much up
// front and grow as their contents arrive.
const int64_t UNKNOWN_LENGTH_RESERVE = 4096;
const size_t WRITE_BUFFER_BYTES = 16384;

const char GETSTATE_NAME[] = "__getstate";
const char SETSTATE_NAME[] = "__setstate";

// Writer messages.
const char SERIALIZATION_FAILED[] = "Serialization failed";
const char DEPTH_EXCEEDED[] = "Maximum serialization depth exceeded";
const char CLASSES_NOT_TABLE[] = "Available classes must be a table (class_name -> class)";
const char UNSUPPORTED_CLASS[] = "Unsupported class for serialization";
const char NO_GETSTATE[] = "Instance must have __getstate method for serialization";
const char GETSTATE_NOT_CLOSURE[] = "Instance method __getstate must be a closure";
const char CLASS_NAME_TOO_LONG[] = "Class name too long for serialization";
const char TOO_MANY_CLASSES[] = "Too many different classes for serialization";
const char GETSTATE_FAILED[] = "Failed to call __getstate method";
const char GETSTATE_STACK[] = "Unexpected stack size after __getstate call";
const char UNSUPPORTED_WRITE_TYPE[] = "Unsupported object type for serialization";
const char STRING_TOO_LONG[] = "String too long for serialization";
const char SHORT_WRITE[] = "Stream write failed during serialization";

// Reader messages.
const char DESERIALIZATION_FAILED[] = "Deserialization failed";
const char UNEXPECTED_END[] = "Unexpected end of data during deserialization";
const char BAD_START[] = "Invalid start marker during deserialization";
const char BAD_END[] = "Invalid end marker during deserialization";
const char BAD_INTEGER[] = "Invalid integer type during deserialization";
const char BAD_FLOAT[] = "Invalid float type during deserialization";
const char BAD_STRING[] = "Invalid string type during deserialization";
const char STRING_INDEX[] = "String index out of bounds during deserialization";
const char BAD_ARRAY[] = "Invalid array type during deserialization";
const char BAD_TABLE[] = "Invalid table type during deserialization";
const char BAD_TABLE_KEY[] = "Invalid table key during deserialization";
const char NO_CLASSES[] = "Instance found during deserialization, but available classes not set or not a table";
const char CLASS_NOT_FOUND[] = "Class not found in available classes during deserialization";
const char BAD_CONSTRUCTOR[] = "Class constructor must be a closure or native closure during deserialization";
const char CONSTRUCTOR_ARGS[] = "Class constructor must accept call with all default arguments during deserialization";
const char CLASS_INDEX[] = "Class index out of bounds during deserialization";
const char NO_SETSTATE[] = "Class must have __setstate method for deserialization";
const char SETSTATE_NOT_CLOSURE[] = "Class method __setstate must be a closure";
const char INSTANTIATE_FAILED[] = "Failed to instantiate class during deserialization";
const char SETSTATE_FAILED[] = "Failed to call __setstate method";
const char UNSUPPORTED_READ_TYPE[] = "Unsupported object type during deserialization";
const char DEPTH_EXCEEDED_READ[] = "Maximum deserialization depth exceeded";

bool is_callable(const tagSDObject &v)
{
  return v.type == SDTYPE_CLOSURE || v.type == SDTYPE_NATIVECLOSURE;
}

// How many parameters (with `this`) a method declares: a closure's prototype count, a
// native closure's parameter-count check.
int64_t declared_params(const tagSDObject &v)
{
  if (v.type == SDTYPE_CLOSURE)
    return v.closure->proto->parameterCount;
  if (v.type == SDTYPE_NATIVECLOSURE)
    return v.nativeClosure->paramCheck;
  return 0;
}

// Serialises one value per object: the string numbers, class numbers and depth belong to a single
// record, so a second record needs a new Writer. Containers are not tracked by identity: an array
// reached twice is written out twice, and a cycle ends with the depth error.
class Writer
{
public:
  Writer(SDVM *vm, SDStream *stream, const tagSDObject *classes)
      : vm(vm), stream(stream), classes(classes ? *classes : tagSDObject{})
  {
  }

  int64_t run(const tagSDObject &value)
  {
    bool ok = put(START_MARKER) && writeValue(value) && put(END_MARKER);
    // Flushing comes first in the expression so that bytes buffered before a failure still reach
    // the stream; with the operands swapped, a failed write would skip the flush.
    ok = flush() && ok;
    if (ok)
      return 0;
    return svm_raise_error(vm, message ? message : SERIALIZATION_FAILED);
  }

private:
  // What is known of one available class: the name it is stored under, and its number in this
  // record, which stays -1 until its name has been written.
  struct ClassEntry
  {
    int64_t index = -1;
    const SDString *name = nullptr;
  };

  SDVM *vm;
  SDStream *stream;
  tagSDObject classes;
  const char *message = nullptr;
  // Maps a string object to its position among the non-empty strings written so far. The lookup is
  // by pointer, not by text.
  std::unordered_map<const SDString *, uint32_t> stringIndices;
  std::unordered_map<const SDClass *, ClassEntry> classEntries;
  bool classesPrepared = false;
  ValueRef getstateName, setstateName;
  int64_t classCounter = 0;
  // Containers and instances currently open. It is lowered only on success, because a failure
  // abandons the whole record.
  int depth = 0;
  uint8_t buffer[WRITE_BUFFER_BYTES];
  size_t buffered = 0;

  // Keeps the first message, so the innermost cause survives when outer calls fail in turn. The
  // constant false lets callers write "return fail(...)".
  bool fail(const char *text)
  {
    if (!message)
      message = text;
    return false;
  }

  // A short write fails the call rather than leaving a truncated record reported as saved.
  bool flush()
  {
    if (buffered == 0)
      return true;
    int64_t n = stream->write(buffer, int64_t(buffered));
    bool ok = n == int64_t(buffered);
    buffered = 0;
    return ok || fail(SHORT_WRITE);
  }

  // Appends to the buffer, flushing first when the bytes do not fit. A block larger than the whole
  // buffer goes straight to the stream, but only after that flush, which keeps the bytes in order.
  // A block of exactly 16384 bytes is still buffered.
  bool putBytes(const void *bytes, size_t n)
  {
    if (buffered + n > sizeof(buffer))
    {
      if (!flush())
        return false;
      if (n > sizeof(buffer))
      {
        int64_t written = stream->write(bytes, int64_t(n));
        return written == int64_t(n) || fail(SHORT_WRITE);
      }
    }
    memcpy(buffer + buffered, bytes, n);
    buffered += n;
    return true;
  }

  bool put(uint8_t b) { return putBytes(&b, 1); }

  // Copies the value's bytes as they lie in memory, so the record uses the host's byte order. On a
  // little-endian machine the integer 300 becomes 0x25 0x2C 0x01.
  template <typename T> bool putTagged(uint8_t tag, T value) { return put(tag) && putBytes(&value, sizeof(T)); }

  bool writeInteger(int64_t v)
  {
    // The small integers live in the tag itself: -1 gives 0x20 and 2 gives 0x23, just below
    // TAG_INT8. Larger values take the narrowest width that holds them, so 127 needs one payload
    // byte and 128 needs two.
    if (v >= -1 && v <= 2)
      return put(uint8_t(TAG_SMALL_INT + v + 1));
    if (v >= INT8_MIN && v <= INT8_MAX)
      return putTagged(TAG_INT8, int8_t(v));
    if (v >= INT16_MIN && v <= INT16_MAX)
      return putTagged(TAG_INT16, int16_t(v));
    if (v >= INT32_MIN && v <= INT32_MAX)
      return putTagged(TAG_INT32, int32_t(v));
    return putTagged(TAG_INT64, v);
  }

  bool writeFloat(float f)
  {
    // Exact comparison, so 0.5f becomes the single byte 0x33. Negative zero equals 0.0f and takes
    // its tag, while a NaN equals nothing and falls through to the four-byte form.
    for (size_t i = 0; i < sizeof(SMALL_FLOATS) / sizeof(SMALL_FLOATS[0]); i++)
      if (f == SMALL_FLOATS[i])
        return put(uint8_t(TAG_FLOAT_MINUS_ONE + i));
    return putTagged(TAG_FLOAT32, f);
  }

  bool writeString(const SDString *s)
  {
    // Empty strings take no index here, nor does the reader add one for this tag. Numbering them
    // on one side only would shift the later references.
    if (s->length == 0)
      return put(TAG_EMPTY_STRING);
    auto found = stringIndices.find(s);
    if (found != stringIndices.end())
    {
      // The reference width follows the index, not the string's length: index 255 fits
      // TAG_STRING_REF8, while 256 needs TAG_STRING_REF16.
      uint32_t index = found->second;
      if (index <= 0xFF)
        return putTagged(TAG_STRING_REF8, uint8_t(index));
      if (index <= 0xFFFF)
        return putTagged(TAG_STRING_REF16, uint16_t(index));
      return putTagged(TAG_STRING_REF32, index);
    }
    if (uint64_t(s->length) > UINT32_MAX || stringIndices.size() >= UINT32_MAX)
      return fail(STRING_TOO_LONG);
    bool ok;
    if (s->length <= 0xFF)
      ok = putTagged(TAG_STRING8, uint8_t(s->length));
    else if (s->length <= 0xFFFF)
      ok = putTagged(TAG_STRING16, uint16_t(s->length));
    else
      ok = putTagged(TAG_STRING32, uint32_t(s->length));
    if (!ok || !putBytes(s->chars, size_t(s->length)))
      return false;
    // The number is given out after the text is written and equals the count so far: the third
    // distinct string gets 2, and its repeat is written as 0x44 0x02. This must match the order in
    // which readString fills its list.
    uint32_t next = uint32_t(stringIndices.size());
    stringIndices.emplace(s, next);
    return true;
  }

  // Chooses between no count, a one-byte count and a four-byte count: 255 uses tag8, 256 uses
  // tag32. The low nibbles 1 and 2 of those tags are what readCount relies on.
  bool writeCount(uint8_t emptyTag, uint8_t tag8, uint8_t tag32, uint32_t count)
  {
    if (count == 0)
      return put(emptyTag);
    if (count <= 0xFF)
      return putTagged(tag8, uint8_t(count));
    return putTagged(tag32, count);
  }

  // Opens one nesting level; level 200 is accepted and 201 fails. An instance whose state is a
  // table uses two levels, one for each.
  bool enter()
  {
    if (++depth > SDSERIALIZE_MAX_DEPTH)
      return fail(DEPTH_EXCEEDED);
    return true;
  }

  bool writeArray(const tagSDObject &v)
  {
    if (!enter())
      return false;
    // Writing an element can run a script's __getstate, which may drop other references to this
    // array, so one is held for the whole loop.
    ValueRef hold(v);
    SDArray *a = v.array;
    if (!writeCount(TAG_EMPTY_ARRAY, TAG_ARRAY8, TAG_ARRAY32, a->elements.count))
      return false;
    uint32_t count = a->elements.count;
    // The count is already in the stream, so exactly that many elements must follow. Elements
    // appended by a __getstate during the loop are left out.
    for (uint32_t i = 0; i < count; i++)
    {
      // A __getstate below may have shortened the array: what is gone is written as null.
      ValueRef element(i < a->elements.count ? a->elements[i] : tagSDObject{});
      if (!writeValue(element.value))
        return false;
    }
    depth--;
    return true;
  }

  bool writeTable(const tagSDObject &v)
  {
    if (!enter())
      return false;
    ValueRef hold(v);
    SDTable *t = v.table;
    uint32_t count = t->usedCount;
    if (!writeCount(TAG_EMPTY_TABLE, TAG_TABLE8, TAG_TABLE32, count))
      return false;
    // The position returned by next is fed back in to reach the following pair, and a negative
    // result means the end. The loop also stops at the promised count, so pairs added meanwhile
    // cannot lengthen the record.
    tagSDObject position = make_integer(0);
    uint32_t written = 0;
    while (written < count)
    {
      tagSDObject key, val;
      int64_t next = t->next(false, position, key, val);
      if (next < 0)
        break;
      position = make_integer(next);
      ValueRef keyHold(key), valHold(val);
      if (!writeValue(keyHold.value) || !writeValue(valHold.value))
        return false;
      written++;
    }
    // A __getstate below removed pairs: the promised count can no longer be kept.
    if (written < count)
      return fail(SERIALIZATION_FAILED);
    depth--;
    return true;
  }

  // Runs when the first instance is met, so a wrong classes argument goes unnoticed for values
  // without instances. It inverts the name-to-class table into class-to-name; when one class is
  // listed under two names, the one visited last is written.
  bool prepareClasses()
  {
    if (classesPrepared)
      return true;
    classesPrepared = true;
    getstateName.assign(make_string(vm->shared, GETSTATE_NAME));
    setstateName.assign(make_string(vm->shared, SETSTATE_NAME));
    // With no classes the map stays empty, and writeInstance then reports the class as
    // unsupported.
    if (classes.type == SDTYPE_NULL)
      return true;
    if (classes.type != SDTYPE_TABLE)
      return fail(CLASSES_NOT_TABLE);
    tagSDObject position = make_integer(0);
    for (;;)
    {
      tagSDObject key, val;
      int64_t next = classes.table->next(false, position, key, val);
      if (next < 0)
        break;
      position = make_integer(next);
      if (key.type == SDTYPE_STRING && val.type == SDTYPE_CLASS)
        classEntries[val.klass].name = key.string;
    }
    return true;
  }

  // Writes the class name at first use and a two-byte reference afterwards. Index 300 becomes 0x71
  // 0x2C: 300 / 256 = 1 goes into the tag's low nibble and the remainder 44 into the next byte.
  bool writeClassMarker(ClassEntry &entry)
  {
    if (entry.index >= 0)
      return put(uint8_t(TAG_CLASS_REF + entry.index / 256)) && put(uint8_t(entry.index % 256));
    if (size_t(entry.name->length) > MAX_CLASS_NAME)
      return fail(CLASS_NAME_TOO_LONG);
    if (!put(TAG_CLASS_NEW) || !put(uint8_t(entry.name->length)) ||
        !putBytes(entry.name->chars, size_t(entry.name->length)))
      return false;
    entry.index = classCounter++;
    if (classCounter > MAX_CLASSES)
      return fail(TOO_MANY_CLASSES);
    return true;
  }

  // Layout is the class marker followed by the value __getstate returned. The class is checked and
  // its marker written before the call, so its number precedes those of classes first met inside
  // the state.
  bool writeInstance(const tagSDObject &v)
  {
    if (!enter())
      return false;
    ValueRef hold(v);
    if (!prepareClasses())
      return false;
    auto entry = classEntries.find(v.instance->klass);
    if (entry == classEntries.end())
      return fail(UNSUPPORTED_CLASS);
    ValueRef method;
    if (!v.instance->getMember(getstateName.value, method.value))
      return fail(NO_GETSTATE);
    // The member was stored straight into the ValueRef, not through assign, so the reference it
    // holds is added by hand.
    add_ref(method.value);
    if (!is_callable(method.value))
      return fail(GETSTATE_NOT_CLOSURE);
    if (!writeClassMarker(entry->second))
      return false;
    int64_t top = svm_get_top(vm);
    svm_push_handle(vm, &method.value);
    svm_push_handle(vm, &v);
    int64_t nargs = 1;
    // The count includes "this", so a __getstate declaring one further parameter also receives the
    // classes table.
    if (declared_params(method.value) >= 2)
    {
      svm_push_handle(vm, &classes);
      nargs = 2;
    }
    if (svm_call_closure(vm, nargs, true, true) < 0)
    {
      svm_set_top(vm, top);
      return fail(GETSTATE_FAILED);
    }
    // The returned state is held separately while it is written, since nested instances run more
    // script code on the same stack. The pop of two then removes the result and the closure
    // beneath it.
    ValueRef state(*vm->top());
    bool ok = writeValue(state.value);
    svm_pop(vm, 2);
    if (!ok)
    {
      svm_set_top(vm, top);
      return false;
    }
    if (svm_get_top(vm) != top)
    {
      svm_set_top(vm, top);
      return fail(GETSTATE_STACK);
    }
    depth--;
    return true;
  }

  bool writeValue(const tagSDObject &v)
  {
    switch (v.type)
    {
    case SDTYPE_NULL:
      return put(TAG_NULL);
    case SDTYPE_BOOL:
      return put(v.integer ? TAG_TRUE : TAG_FALSE);
    case SDTYPE_INTEGER:
      return writeInteger(v.integer);
    case SDTYPE_FLOAT:
      return writeFloat(float_value(v));
    case SDTYPE_STRING:
      return writeString(v.string);
    case SDTYPE_ARRAY:
      return writeArray(v);
    case SDTYPE_TABLE:
      return writeTable(v);
    case SDTYPE_INSTANCE:
      return writeInstance(v);
    default:
      // Functions and classes, among others, have no tag. One of them anywhere inside a container
      // fails the whole record.
      return fail(UNSUPPORTED_WRITE_TYPE);
    }
  }
};

// Rebuilds one record. Each successful read method for a value leaves exactly one new value on the
// VM stack, while a failed one may leave partial containers behind for run to clear. Bytes are
// requested exactly as needed, with no reading ahead, so a successful run stops just after the end
// marker.
class Reader
{
public:
  Reader(SDVM *vm, SDStream *stream, const tagSDObject *classes)
      : vm(vm), stream(stream), classes(classes ? *classes : tagSDObject{})
  {
    // A stream that knows its length bounds every count and length read from it.
    int64_t length = stream->len();
    int64_t position = stream->tell();
    if (length >= 0 && position >= 0 && length >= position)
      left = length - position;
  }

  int64_t run()
  {
    int64_t top = svm_get_top(vm);
    uint8_t marker = 0;
    bool ok = false;
    if (!get(&marker, 1))
      fail(UNEXPECTED_END);
    else if (marker != START_MARKER)
      fail(BAD_START);
    else if (readValue())
    {
      if (!get(&marker, 1))
        fail(UNEXPECTED_END);
      else if (marker != END_MARKER)
        fail(BAD_END);
      else
        ok = true;
    }
    if (ok)
    {
      // The result is held before the stack is cut back, then pushed again, so it outlives the
      // slot it was built in.
      ValueRef result(*vm->top());
      svm_set_top(vm, top);
      svm_push_handle(vm, &result.value);
      return 0;
    }
    svm_set_top(vm, top);
    svm_push_null(vm);
    return svm_raise_error(vm, message ? message : DESERIALIZATION_FAILED);
  }

private:
  SDVM *vm;
  SDStream *stream;
  tagSDObject classes;
  const char *message = nullptr;
  int64_t left = -1; // bytes the stream still holds, -1 when unknown
  // Non-empty strings in order of arrival; a string reference is an index into this list.
  std::vector<ValueRef> strings;
  // Classes in order of first appearance, matching the numbers given out by writeClassMarker.
  std::vector<ValueRef> classTable;
  ValueRef setstateName;
  int depth = 0;

  bool fail(const char *text)
  {
    if (!message)
      message = text;
    return false;
  }

  // Reads exactly n bytes or returns false. It sets no message itself, so callers other than
  // getValue add their own UNEXPECTED_END.
  bool get(void *out, int64_t n)
  {
    if (left >= 0 && n > left)
    {
      // Consume what there is, as an unbounded reader would.
      if (left > 0)
        stream->read(out, left);
      left = 0;
      return false;
    }
    int64_t got = stream->read(out, n);
    if (left >= 0 && got > 0)
      left -= got;
    return got == n;
  }

  template <typename T> bool getValue(T &out)
  {
    return get(&out, sizeof(T)) || fail(UNEXPECTED_END);
  }

  // Refuses a count that cannot fit in what the stream has left: every element takes at
  // least `minBytes` bytes.
  bool plausible(uint64_t count, uint64_t minBytes)
  {
    // Dividing the remainder avoids overflow in count * minBytes. With 9 bytes left and 2 per
    // table pair, a count of 4 passes and 5 is refused before anything is allocated.
    if (left >= 0 && count > uint64_t(left) / minBytes)
      return fail(UNEXPECTED_END);
    return true;
  }

  // How many elements may be allocated before they arrive. With a known length, plausible has
  // already bounded the count, so it is granted in full up to INT32_MAX, the limit of the size
  // passed to svm_create_array. Otherwise it is capped at 4096.
  uint64_t reserveFor(uint64_t count) const
  {
    if ((left >= 0 && count <= uint64_t(INT32_MAX)) || count <= uint64_t(UNKNOWN_LENGTH_RESERVE))
      return count;
    return uint64_t(UNKNOWN_LENGTH_RESERVE);
  }

  // The argument is the tag's low nibble: 1 selects a one-byte count, and the callers' tag checks
  // leave 2 as the only other case, a four-byte count.
  bool readCount(uint8_t low, uint32_t &count)
  {
    if (low == 1)
    {
      uint8_t c;
      if (!getValue(c))
        return false;
      count = c;
      return true;
    }
    return getValue(count);
  }

  bool readString(uint8_t tag)
  {
    if (tag == TAG_EMPTY_STRING)
    {
      svm_push_string(vm, "", 0);
      return true;
    }
    if (tag >= TAG_STRING8 && tag <= TAG_STRING32)
    {
      uint32_t length = 0;
      bool ok;
      if (tag == TAG_STRING8)
      {
        uint8_t l;
        ok = getValue(l);
        length = l;
      }
      else if (tag == TAG_STRING16)
      {
        uint16_t l;
        ok = getValue(l);
        length = l;
      }
      else
        ok = getValue(length);
      if (!ok || !plausible(length, 1))
        return false;
      std::string text;
      // Equality means the full length may be allocated at once. With an unknown stream length
      // that holds up to 4096 bytes; a 5000-byte string takes the chunked path, as 4096 bytes and
      // then 904.
      if (reserveFor(length) == length)
      {
        char *bytes = static_cast<char *>(svm_get_scratch_buffer(vm, int64_t(length) + 1));
        if (!get(bytes, length))
          return fail(UNEXPECTED_END);
        svm_push_string(vm, bytes, length);
      }
      else
      {
        // Unknown stream length: the text grows as its bytes arrive.
        char chunk[4096];
        for (uint32_t done = 0; done < length;)
        {
          uint32_t n = length - done < sizeof(chunk) ? length - done : uint32_t(sizeof(chunk));
          if (!get(chunk, n))
            return fail(UNEXPECTED_END);
          text.append(chunk, n);
          done += n;
        }
        svm_push_string(vm, text.data(), int64_t(text.size()));
      }
      // Must happen for each string read in full, in stream order, or later references would pick
      // the wrong entry.
      strings.emplace_back(*vm->top());
      return true;
    }
    if (tag >= TAG_STRING_REF8 && tag <= TAG_STRING_REF32)
    {
      uint32_t index = 0;
      bool ok;
      if (tag == TAG_STRING_REF8)
      {
        uint8_t i;
        ok = getValue(i);
        index = i;
      }
      else if (tag == TAG_STRING_REF16)
      {
        uint16_t i;
        ok = getValue(i);
        index = i;
      }
      else
        ok = getValue(index);
      if (!ok)
        return false;
      if (index >= strings.size())
        return fail(STRING_INDEX);
      svm_push_handle(vm, &strings[index].value);
      return true;
    }
    return fail(BAD_STRING);
  }

  bool enter()
  {
    if (++depth > SDSERIALIZE_MAX_DEPTH)
      return fail(DEPTH_EXCEEDED_READ);
    return true;
  }

  bool readArray(uint8_t tag)
  {
    if (tag != TAG_EMPTY_ARRAY && tag != TAG_ARRAY8 && tag != TAG_ARRAY32)
      return fail(BAD_ARRAY);
    if (!enter())
      return false;
    uint32_t count = 0;
    if (tag != TAG_EMPTY_ARRAY && (!readCount(tag & 0x0F, count) || !plausible(count, 1)))
      return false;
    uint32_t reserved = uint32_t(reserveFor(count));
    svm_create_array(vm, int32_t(reserved));
    // The array stays on the stack beneath its elements, which keeps this pointer valid while
    // nested values are read and scripts run.
    SDArray *a = vm->top()->array;
    for (uint32_t i = 0; i < count; i++)
    {
      if (!readValue())
        return false;
      // The array starts with its reserved slots already present, so those are filled in place and
      // the rest appended. For 5000 elements from a stream of unknown length, indices 0 to 4095
      // are assigned and 4096 to 4999 pushed.
      if (i < reserved)
        assign_value(a->elements[i], *vm->top());
      else
        a->elements.push_back(*vm->top());
      svm_pop(vm, 1);
    }
    depth--;
    return true;
  }

  bool readTable(uint8_t tag)
  {
    if (tag != TAG_EMPTY_TABLE && tag != TAG_TABLE8 && tag != TAG_TABLE32)
      return fail(BAD_TABLE);
    if (!enter())
      return false;
    uint32_t count = 0;
    if (tag != TAG_EMPTY_TABLE && (!readCount(tag & 0x0F, count) || !plausible(count, 2)))
      return false;
    svm_create_table_sized(vm, int64_t(reserveFor(count)));
    for (uint32_t i = 0; i < count; i++)
    {
      if (!readValue())
        return false;
      // A table never holds a null key, so no writer produced one.
      if (svm_get_type(vm, -1) == SDTYPE_NULL)
        return fail(BAD_TABLE_KEY);
      if (!readValue())
        return false;
      // The stack holds table, key, value, so the table is at -3. The call removes the key and
      // value, leaving the table on top for the next pair.
      if (svm_set_slot_raw(vm, -3) < 0)
        return fail(BAD_TABLE_KEY);
    }
    depth--;
    return true;
  }

  // A constructor that can be called without arguments, or none at all.
  bool checkConstructor(const SDClass *cls)
  {
    if (cls->constructorIndex < 0)
      return true;
    const tagSDObject &ctor = cls->methods[uint32_t(cls->constructorIndex)];
    if (!is_callable(ctor))
      return fail(BAD_CONSTRUCTOR);
    if (ctor.type == SDTYPE_NATIVECLOSURE)
      return ctor.nativeClosure->paramCheck < 2 || fail(CONSTRUCTOR_ARGS);
    const SDFunctionProto *proto = ctor.closure->proto;
    // The count includes "this" and, for a variadic function, the slot for the extra arguments,
    // which needs no value. A constructor (a = 1, b = 2) has 3 parameters and 2 defaults, and 2 >=
    // 2 passes; (a, b = 1) has only 1 default and is refused.
    int64_t params = int64_t(proto->parameterCount) - (proto->varParams ? 1 : 0);
    if (params == 1 || (params > 1 && int64_t(proto->defaultParamCount) >= params - 1))
      return true;
    return fail(CONSTRUCTOR_ARGS);
  }

  // Resolves the class marker. A new name is looked up in the caller's table and numbered; a
  // reference is rebuilt from the low nibble and the next byte, so 0x71 0x2C gives 256 + 44 = 300.
  // The constructor is checked at first appearance only.
  bool readClass(uint8_t tag, ValueRef &cls)
  {
    if (tag == TAG_CLASS_NEW)
    {
      uint8_t length = 0;
      if (!getValue(length))
        return false;
      char name[256];
      if (!get(name, length))
        return fail(UNEXPECTED_END);
      ValueRef key(make_string(vm->shared, name, length));
      if (classes.type != SDTYPE_TABLE)
        return fail(NO_CLASSES);
      tagSDObject found;
      if (!classes.table->get(key.value, found) || found.type != SDTYPE_CLASS)
        return fail(CLASS_NOT_FOUND);
      cls.assign(found);
      classTable.emplace_back(found);
      return checkConstructor(found.klass);
    }
    uint8_t low = 0;
    if (!getValue(low))
      return false;
    uint32_t index = uint32_t(tag & 0x0F) * 256 + low;
    if (index >= classTable.size())
      return fail(CLASS_INDEX);
    cls = classTable[index];
    return true;
  }

  // Constructs the object first, then reads its state and passes it to __setstate. Instances
  // nested in the state are therefore fully restored before the outer __setstate runs.
  bool readInstance(uint8_t tag)
  {
    if (!enter())
      return false;
    ValueRef cls;
    if (!readClass(tag, cls))
      return false;
    if (setstateName.value.type == SDTYPE_NULL)
      setstateName.assign(make_string(vm->shared, SETSTATE_NAME));
    ValueRef method;
    if (!cls.value.klass->getMember(setstateName.value, method.value))
      return fail(NO_SETSTATE);
    add_ref(method.value);
    if (!is_callable(method.value))
      return fail(SETSTATE_NOT_CLOSURE);
    int64_t top = svm_get_top(vm);
    svm_push_handle(vm, &cls.value);
    svm_push_null(vm);
    if (svm_call_closure(vm, 1, true, true) < 0)
    {
      svm_set_top(vm, top);
      return fail(INSTANTIATE_FAILED);
    }
    // The call left the class below the new instance. Removing it puts the instance at the slot
    // just above top, where every later exit keeps it by resetting to top + 1.
    svm_remove_at(vm, -2);
    svm_push_handle(vm, &method.value);
    // The stack is now instance, method, instance: the copy serves as "this", the state read next
    // is the first argument, and the lowest instance remains as the result.
    svm_push_copy(vm, -2);
    if (!readValue())
    {
      svm_set_top(vm, top + 1);
      return false;
    }
    int64_t nargs = 2;
    // "this" and the state make two parameters; a third one receives the classes table.
    if (declared_params(method.value) >= 3)
    {
      svm_push_handle(vm, &classes);
      nargs = 3;
    }
    if (svm_call_closure(vm, nargs, false, true) < 0)
    {
      svm_set_top(vm, top + 1);
      return fail(SETSTATE_FAILED);
    }
    svm_set_top(vm, top + 1);
    depth--;
    return true;
  }

  bool readValue()
  {
    uint8_t tag = 0;
    if (!getValue(tag))
      return false;
    // The high nibble selects the type. For null the low nibble is ignored, and for bools a
    // non-zero one means true, so 0x12 also reads as true.
    uint8_t low = tag & 0x0F;
    switch (tag >> 4)
    {
    case 0x0:
      svm_push_null(vm);
      return true;
    case 0x1:
      svm_push_bool(vm, low != 0);
      return true;
    case 0x2:
      return readInteger(tag);
    case 0x3:
      return readFloat(tag);
    case 0x4:
      return readString(tag);
    case 0x5:
      return readArray(tag);
    case 0x6:
      return readTable(tag);
    case 0x7:
      return readInstance(tag);
    default:
      return fail(UNSUPPORTED_READ_TYPE);
    }
  }

  bool readInteger(uint8_t tag)
  {
    // Reverses writeInteger: 0x20 gives -1 and 0x23 gives 2. The dispatch in readValue ensures the
    // tag is at least 0x20, and tags 0x28 to 0x2F end in the default case.
    if (tag < TAG_INT8)
    {
      svm_push_int(vm, int64_t(tag) - TAG_SMALL_INT - 1);
      return true;
    }
    switch (tag)
    {
    case TAG_INT8: {
      int8_t v;
      if (!getValue(v))
        return false;
      svm_push_int(vm, v);
      return true;
    }
    case TAG_INT16: {
      int16_t v;
      if (!getValue(v))
        return false;
      svm_push_int(vm, v);
      return true;
    }
    case TAG_INT32: {
      int32_t v;
      if (!getValue(v))
        return false;
      svm_push_int(vm, v);
      return true;
    }
    case TAG_INT64: {
      int64_t v;
      if (!getValue(v))
        return false;
      svm_push_int(vm, v);
      return true;
    }
    default:
      return fail(BAD_INTEGER);
    }
  }

  bool readFloat(uint8_t tag)
  {
    if (tag < TAG_FLOAT32)
    {
      // Tags 0x30 to 0x35 give indices 0 to 5, exactly the six entries of the table.
      svm_push_float(vm, SMALL_FLOATS[tag - TAG_FLOAT_MINUS_ONE]);
      return true;
    }
    if (tag == TAG_FLOAT32)
    {
      float f;
      if (!getValue(f))
        return false;
      svm_push_float(vm, f);
      return true;
    }
    if (tag == TAG_FLOAT64)
    {
      double d;
      if (!getValue(d))
        return false;
      svm_push_float(vm, float(d));
      return true;
    }
    return fail(BAD_FLOAT);
  }
};
} // namespace

int64_t svmstd_write_object(SDVM *vm, SDStream *stream, const tagSDObject *value, const tagSDObject *classes)
{
  // Writer embeds its 16384-byte buffer, so it is placed on the heap and does not take that much
  // native stack.
  auto writer = std::make_unique<Writer>(vm, stream, classes);
  return writer->run(*value);
}

int64_t svmstd_read_object(SDVM *vm, SDStream *stream, const tagSDObject *classes)
{
  Reader reader(vm, stream, classes);
  return reader.run();
}
