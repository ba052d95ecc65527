// The blob: a growable byte buffer in the VM heap, its script class and the five
// byte-order functions of the "iostream" module.
#include "script/stdlib/sdStream.h"

#include <stdio.h>
#include <string.h>

#include <new>

uint8_t SDBlob::noBytes[1] = {};

namespace
{
const char BLOB_SCRIPT_NAME[] = "blob";
const char BLOB_REGISTRY_NAME[] = "std_blob";
const char BLOB_INVALID[] = "the blob is invalid";
const char NEGATIVE_SIZE[] = "cannot create blob with negative size";
const char CANNOT_CREATE[] = "cannot create blob";
const char CANNOT_CLONE[] = "cannot clone blob";
const char INDEX_OUT_OF_RANGE[] = "index out of range";
const char NEXTI_WRONG_ARGUMENT[] = "internal error (_nexti) wrong argument type";
const char RESIZE_FAILED[] = "resize failed, cur size=%d, requested=%d";

// An empty buffer is a null pointer, which is why the code that frees or copies one tests for it
// first. Zeroing makes the bytes gained by growth read as 0.
uint8_t *alloc_zeroed(VmHeap *heap, int64_t n)
{
  if (n <= 0)
    return nullptr;
  auto *p = static_cast<uint8_t *>(svm_alloc(heap, uint64_t(n)));
  memset(p, 0, size_t(n));
  return p;
}

// Gives the blob of the instance in slot 1, or null on failure, and callers then return -1 at
// once. A blob that is no longer valid raises the error here.
SDBlob *this_blob(SDVM *vm)
{
  void *pointer = nullptr;
  if (svm_get_instance_pointer(vm, 1, &pointer, SDBLOB_TYPE_TAG) < 0)
    return nullptr;
  auto *blob = static_cast<SDBlob *>(pointer);
  if (!blob || !blob->isValid())
  {
    svm_raise_error(vm, BLOB_INVALID);
    return nullptr;
  }
  return blob;
}

// The size is optional: a stack top of 2 means the instance and one argument, otherwise the blob
// starts empty. Until the attach succeeds the blob still belongs to this function, so a failed
// attach must destroy it.
int64_t blob_constructor(SDVM *vm)
{
  int64_t size = 0;
  if (svm_get_top(vm) == 2)
    svm_get_int(vm, 2, &size);
  if (size < 0)
    return svm_raise_error(vm, NEGATIVE_SIZE);
  SDBlob *blob = SDBlob::create(svm_get_heap(vm), size);
  if (!blob)
    return svm_raise_error(vm, CANNOT_CREATE);
  if (!svmstd_attach_stream(vm, 1, blob))
  {
    blob->destroy();
    return svm_raise_error(vm, CANNOT_CREATE);
  }
  return 0;
}

int64_t blob_resize(SDVM *vm)
{
  SDBlob *blob = this_blob(vm);
  if (!blob)
    return -1;
  int64_t n = 0;
  svm_get_int(vm, 2, &n);
  if (!blob->resize(n))
  {
    char text[96];
    snprintf(text, sizeof(text), RESIZE_FAILED, int(blob->length()), int(n));
    return svm_raise_error(vm, text);
  }
  return 0;
}

// Reverses the bytes inside each whole group of GROUP bytes, in place. With groups of 4, the bytes
// 1 2 3 4 become 4 3 2 1, and a blob of 10 bytes has its first 8 swapped and its last 2 left
// alone.
template <int GROUP> int64_t blob_swap(SDVM *vm)
{
  SDBlob *blob = this_blob(vm);
  if (!blob)
    return -1;
  uint8_t *p = blob->data();
  int64_t groups = blob->length() / GROUP;
  for (int64_t g = 0; g < groups; g++, p += GROUP)
    for (int i = 0; i < GROUP / 2; i++)
    {
      uint8_t t = p[i];
      p[i] = p[GROUP - 1 - i];
      p[GROUP - 1 - i] = t;
    }
  return 0;
}

int64_t blob_as_string(SDVM *vm)
{
  SDBlob *blob = this_blob(vm);
  if (!blob)
    return -1;
  svm_push_string(vm, reinterpret_cast<const char *>(blob->data()), blob->length());
  return 1;
}

// A numeric key as an index (floats truncated); false for other keys.
bool key_index(SDVM *vm, int64_t index, int64_t &out)
{
  uint32_t type = svm_get_type(vm, index);
  if (type != SDTYPE_INTEGER && type != SDTYPE_FLOAT)
    return false;
  svm_get_int(vm, index, &out);
  return true;
}

int64_t blob_set(SDVM *vm)
{
  SDBlob *blob = this_blob(vm);
  if (!blob)
    return -1;
  int64_t index = 0, value = 0;
  svm_get_int(vm, 2, &index);
  svm_get_int(vm, 3, &value);
  if (index < 0 || index >= blob->length())
    return svm_raise_error(vm, INDEX_OUT_OF_RANGE);
  // Only the low 8 bits are stored, so 300 is kept as 44, while the call still returns the 300 it
  // was given.
  blob->data()[index] = uint8_t(value);
  svm_push_copy(vm, 3);
  return 1;
}

int64_t blob_get(SDVM *vm)
{
  SDBlob *blob = this_blob(vm);
  if (!blob)
    return -1;
  int64_t index = 0;
  if (!key_index(vm, 2, index))
  {
    // Throwing null tells the VM the blob has no such slot, so methods are still found.
    svm_push_null(vm);
    return svm_raise_top(vm);
  }
  if (index < 0 || index >= blob->length())
    return svm_raise_error(vm, INDEX_OUT_OF_RANGE);
  svm_push_int(vm, blob->data()[index]);
  return 1;
}

int64_t blob_typeof(SDVM *vm)
{
  svm_push_string(vm, BLOB_SCRIPT_NAME, -1);
  return 1;
}

// Steps an iteration: null asks for the first index, and returning 0 results ends the loop. For 3
// bytes, null gives 0, 0 gives 1, 1 gives 2, and 2 ends it.
int64_t blob_nexti(SDVM *vm)
{
  SDBlob *blob = this_blob(vm);
  if (!blob)
    return -1;
  uint32_t type = svm_get_type(vm, 2);
  if (type == SDTYPE_NULL)
  {
    if (blob->length() == 0)
      return 0;
    svm_push_int(vm, 0);
    return 1;
  }
  if (type != SDTYPE_INTEGER)
    return svm_raise_error(vm, NEXTI_WRONG_ARGUMENT);
  int64_t i = 0;
  svm_get_int(vm, 2, &i);
  if (i < 0 || i >= blob->length() - 1)
    return 0;
  svm_push_int(vm, i + 1);
  return 1;
}

// Slot 1 is the new instance and slot 2 the source, so this_blob, which reads slot 1, does not
// fit. The copy gets its own bytes, and the source's position is not carried over.
int64_t blob_cloned(SDVM *vm)
{
  void *pointer = nullptr;
  if (svm_get_instance_pointer(vm, 2, &pointer, SDBLOB_TYPE_TAG) < 0)
    return -1;
  auto *source = static_cast<SDBlob *>(pointer);
  if (!source || !source->isValid())
    return svm_raise_error(vm, BLOB_INVALID);
  SDBlob *copy = SDBlob::create(svm_get_heap(vm), source->length());
  if (!copy)
    return svm_raise_error(vm, CANNOT_CLONE);
  if (source->length() > 0)
    memcpy(copy->data(), source->data(), size_t(source->length()));
  if (!svmstd_attach_stream(vm, 1, copy))
  {
    copy->destroy();
    return svm_raise_error(vm, CANNOT_CLONE);
  }
  return 0;
}

// Copies the bit pattern rather than converting the value: 1.0 gives 0x3F800000. memcpy avoids the
// undefined behaviour of reading a float through an integer pointer.
uint32_t float_bits(float f)
{
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

float bits_float(uint32_t u)
{
  float f;
  memcpy(&f, &u, 4);
  return f;
}

int64_t fn_casti2f(SDVM *vm)
{
  int64_t i = 0;
  svm_get_int(vm, 2, &i);
  svm_push_float(vm, bits_float(uint32_t(i)));
  return 1;
}

int64_t fn_castf2i(SDVM *vm)
{
  float f = 0;
  svm_get_float(vm, 2, &f);
  svm_push_int(vm, float_bits(f));
  return 1;
}

int64_t fn_swap2(SDVM *vm)
{
  int64_t i = 0;
  svm_get_int(vm, 2, &i);
  // The cast drops everything above the low 16 bits before the swap, so 0x51234 gives 0x3412.
  svm_push_int(vm, __builtin_bswap16(uint16_t(i)));
  return 1;
}

int64_t fn_swap4(SDVM *vm)
{
  int64_t i = 0;
  svm_get_int(vm, 2, &i);
  svm_push_int(vm, __builtin_bswap32(uint32_t(i)));
  return 1;
}

int64_t fn_swapfloat(SDVM *vm)
{
  float f = 0;
  svm_get_float(vm, 2, &f);
  svm_push_float(vm, bits_float(__builtin_bswap32(float_bits(f))));
  return 1;
}

// The registration call takes no row count, so the null row has to stay last, here and in
// BLOB_FUNCTIONS.
const SdStreamRow BLOB_METHODS[] = {
    {"constructor", blob_constructor, -1, "xn"},
    {"resize", blob_resize, 2, "xn"},
    {"swap2", blob_swap<2>, 1, "x"},
    {"swap4", blob_swap<4>, 1, "x"},
    {"as_string", blob_as_string, -1, "xn"},
    {"_set", blob_set, 3, "xnn"},
    {"_get", blob_get, 2, "x."},
    {"_typeof", blob_typeof, 1, "x"},
    {"_nexti", blob_nexti, 2, "x"},
    {"_cloned", blob_cloned, 2, "xx"},
    {nullptr, nullptr, 0, nullptr},
};

const SdStreamRow BLOB_FUNCTIONS[] = {
    {"casti2f", fn_casti2f, 2, ".n"},
    {"castf2i", fn_castf2i, 2, ".n"},
    {"swap2", fn_swap2, 2, ".n"},
    {"swap4", fn_swap4, 2, ".n"},
    {"swapfloat", fn_swapfloat, 2, ".n"},
    {nullptr, nullptr, 0, nullptr},
};
} // namespace

// Returns null for a negative size or one above SDSTREAM_MAX_BYTES. The object is built in VM heap
// memory with placement new, so it must be released through destroy and not with delete.
SDBlob *SDBlob::create(VmHeap *heap, int64_t size)
{
  if (size < 0 || size > SDSTREAM_MAX_BYTES)
    return nullptr;
  void *block = svm_alloc(heap, sizeof(SDBlob));
  auto *blob = new (block) SDBlob(heap);
  blob->buffer = alloc_zeroed(heap, size);
  blob->size = blob->capacity = size;
  return blob;
}

SDBlob::~SDBlob()
{
  // The sized free needs the allocated size, which is capacity; size may be smaller.
  if (buffer)
    svm_free(heap, buffer, uint64_t(capacity));
}

void SDBlob::destroy()
{
  // The heap pointer is saved first, because members may not be read once the destructor has run.
  VmHeap *h = heap;
  this->~SDBlob();
  svm_free(h, this, sizeof(SDBlob));
}

// Raises size by extra and reallocates only when capacity is too small. It takes the larger of
// double the size and what is needed, so that many small writes do not each copy the buffer: size
// and capacity 100 with extra 1 give size 101 and capacity 200. The limit test subtracts, and the
// doubling is capped, so neither can overflow.
bool SDBlob::grow(int64_t extra)
{
  if (extra > SDSTREAM_MAX_BYTES - size)
    return false;
  int64_t needed = size + extra;
  if (needed > capacity)
  {
    int64_t twice = size > SDSTREAM_MAX_BYTES / 2 ? SDSTREAM_MAX_BYTES : size * 2;
    int64_t newCapacity = twice > needed ? twice : needed;
    uint8_t *fresh = alloc_zeroed(heap, newCapacity);
    if (size > 0)
      memcpy(fresh, buffer, size_t(size));
    if (buffer)
      svm_free(heap, buffer, uint64_t(capacity));
    buffer = fresh;
    capacity = newCapacity;
  }
  size = needed;
  return true;
}

// Overwrites from position and grows only for the part past the end: with size 10 and position 8,
// writing 5 bytes grows by 3 and leaves both at 13. If growth is refused, nothing is written and
// the result is 0.
int64_t SDBlob::write(const void *bytes, int64_t count)
{
  if (count <= 0)
    return 0;
  if (count > size - position && !grow(position + count - size))
    return 0;
  memcpy(buffer + position, bytes, size_t(count));
  position += count;
  return count;
}

int64_t SDBlob::read(void *bytes, int64_t count)
{
  if (count <= 0 || position >= size)
    return 0;
  // A read past the end is shortened to the bytes that remain, and the return value tells how many
  // were copied.
  if (count > size - position)
    count = size - position;
  memcpy(bytes, buffer + position, size_t(count));
  position += count;
  return count;
}

// Keeps position between 0 and size, which read and write rely on. The end itself is allowed, so
// that a write can append. From the end only zero or negative offsets work: -4 on 10 bytes gives
// 6. On failure position stays as it was.
int64_t SDBlob::seek(int64_t offset, int origin)
{
  int64_t target;
  switch (origin)
  {
  case SDSTREAM_SEEK_CUR:
    if (__builtin_add_overflow(position, offset, &target))
      return -1;
    break;
  case SDSTREAM_SEEK_END:
    if (offset > 0)
      return -1;
    target = size + offset;
    break;
  case SDSTREAM_SEEK_SET:
    target = offset;
    break;
  default:
    return -1;
  }
  if (target < 0 || target > size)
    return -1;
  position = target;
  return 0;
}

// Sets the capacity; size changes only when it no longer fits. With 10 bytes held, resizing to 20
// leaves size at 10, while resizing to 4 keeps the first 4 bytes and pulls size and position back
// to 4 at most.
bool SDBlob::resize(int64_t n)
{
  if (n < 0 || n > SDSTREAM_MAX_BYTES)
    return false;
  if (n == capacity)
    return true;
  uint8_t *fresh = alloc_zeroed(heap, n);
  int64_t keep = size < n ? size : n;
  if (keep > 0)
    memcpy(fresh, buffer, size_t(keep));
  if (buffer)
    svm_free(heap, buffer, uint64_t(capacity));
  buffer = fresh;
  capacity = n;
  if (size > n)
    size = n;
  if (position > n)
    position = n;
  return true;
}

int64_t svmstd_register_blob(SDVM *vm)
{
  return svmstd_declare_stream_subclass(vm, BLOB_SCRIPT_NAME, SDBLOB_TYPE_TAG, BLOB_REGISTRY_NAME, BLOB_METHODS,
                                        BLOB_FUNCTIONS);
}
