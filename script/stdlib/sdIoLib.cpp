/*
 * Gives scripts a file class over C streams, and gives the host helpers to load, run and save
 * scripts and to read buffered input. A script opens a file by path and mode, while the host wraps
 * an open handle through svmstd_create_file, which calls the class and vouches for the handle
 * during that call. svmstd_register_io has to run first, because it declares the class under the
 * registry name that svmstd_create_file looks up. An ownership flag travels with each wrapped
 * handle and decides whether closing or destroying the object closes the stream. Running a script
 * file builds on loading it, which compiles the whole file from one heap block.
 */
#include "script/stdlib/sdIoLib.h"

#include <sys/stat.h>

#include <new>

namespace
{
const char FILE_SCRIPT_NAME[] = "file";
// Declaration and lookup must use this same key, or svmstd_create_file finds no class.
const char FILE_REGISTRY_NAME[] = "std_file";
const char CANNOT_OPEN_FILE[] = "cannot open file";
const char CANNOT_OPEN_THE_FILE[] = "cannot open the file";
const char WRONG_PARAMETER[] = "wrong parameter";
const char CANNOT_ATTACH[] = "cannot create file object";
const char NOT_A_FILE[] = "not a file";
const char ENVIRONMENT_EXPECTED[] = "environment table expected";
const char CANNOT_READ_THE_FILE[] = "cannot read the file";
const char FILE_TOO_LARGE[] = "the file is too large";

// The handle svmstd_create_file is handing to the constructor right now. A script can
// pass any user pointer to file(); only this one (and so only handles the host opened
// or vouched for) is taken as a FILE*.
thread_local FILE *vouchedHandle = nullptr;

// Script origins 0, 1 and 2 are the current position, the end and the beginning.
int64_t seek_file(FILE *file, int64_t offset, int64_t origin)
{
  // Script numbering differs from the C constants, so it is mapped by position in this table; the
  // range check must stay ahead of the indexing.
  static const int ORIGINS[] = {SEEK_CUR, SEEK_END, SEEK_SET};
  if (origin < 0 || origin > 2)
    return -1;
  return fseeko(file, off_t(offset), ORIGINS[origin]) == 0 ? 0 : -1;
}

// The C library multiplies element size by count without checking: a product that
// wraps would transfer some other number of bytes than the caller asked for.
bool transfer_fits(int64_t size, int64_t count)
{
  // Zero and negative values are refused as well. For example, 2^32 elements of 2^32 bytes do not
  // fit in 64 bits, so the transfer is not started.
  int64_t bytes = 0;
  return size > 0 && count > 0 && !__builtin_mul_overflow(size, count, &bytes);
}

// Wraps one FILE for the stream interface. The handle is null once closed, which is what isValid
// reports; the remaining operations use it without checking.
class SDFile final : public SDStream
{
public:
  static SDFile *create(VmHeap *heap, FILE *file, bool owns)
  {
    // The object lives on the VM heap and remembers which one, because destroy has to give the
    // memory back there.
    return new (svm_alloc(heap, sizeof(SDFile))) SDFile(heap, file, owns);
  }

  int64_t read(void *buffer, int64_t count) override
  {
    // A negative count would turn into a huge size_t, so it reads nothing.
    return count > 0 ? int64_t(fread(buffer, 1, size_t(count), handle)) : 0;
  }
  int64_t write(const void *buffer, int64_t count) override
  {
    return count > 0 ? int64_t(fwrite(buffer, 1, size_t(count), handle)) : 0;
  }
  int64_t flush() override { return fflush(handle); }
  int64_t tell() override { return ftello(handle); }
  int64_t len() override
  {
    // Measures by seeking to the end and then returns to the saved position. A stream that cannot
    // seek gives -1.
    off_t here = ftello(handle);
    if (here < 0 || fseeko(handle, 0, SEEK_END) != 0)
      return -1;
    off_t end = ftello(handle);
    fseeko(handle, here, SEEK_SET);
    return end;
  }
  int64_t seek(int64_t offset, int origin) override { return seek_file(handle, offset, origin); }
  bool isValid() override { return handle != nullptr; }
  bool eos() override
  {
    // A pipe or terminal has no position: its end is where the library saw it.
    int64_t here = tell();
    int64_t length = here < 0 ? -1 : len();
    if (here < 0 || length < 0)
      return feof(handle) != 0;
    // Comparing positions reports the end as soon as the last byte is consumed, whereas feof turns
    // true only after a read has run past it.
    return here == length;
  }
  void destroy() override
  {
    // The heap pointer is copied first, since members may not be read after the destructor has
    // run. The size matches the one in create because the class is final.
    VmHeap *h = heap;
    this->~SDFile();
    svm_free(h, this, sizeof(SDFile));
  }

  void close()
  {
    // A handle that is not owned is only forgotten. Clearing both fields makes a second close, or
    // the destructor after a close, do nothing.
    if (owns && handle)
      fclose(handle);
    handle = nullptr;
    owns = false;
  }

  FILE *file() const { return handle; }
  bool owned() const { return owns; }

private:
  SDFile(VmHeap *h, FILE *f, bool o) : heap(h), handle(f), owns(o) {}
  ~SDFile() override { close(); }

  VmHeap *heap;
  FILE *handle;
  bool owns;
};

// Gives null for a value that is not an instance or does not pass the type tag check, and leaves
// raising an error to the caller.
SDFile *file_of(SDVM *vm, int64_t index)
{
  void *pointer = nullptr;
  if (svm_get_type(vm, index) != SDTYPE_INSTANCE || svm_get_instance_pointer(vm, index, &pointer, SDFILE_TYPE_TAG) < 0)
    return nullptr;
  return static_cast<SDFile *>(pointer);
}

int64_t file_constructor(SDVM *vm)
{
  FILE *handle = nullptr;
  bool owns = false;
  // Slot 1 is the new instance; the script's arguments start at slot 2.
  uint32_t a = svm_get_type(vm, 2), b = svm_get_type(vm, 3);
  if (a == SDTYPE_STRING && b == SDTYPE_STRING)
  {
    const char *path = nullptr, *mode = nullptr;
    svm_get_string(vm, 2, &path);
    svm_get_string(vm, 3, &mode);
    handle = fopen(path, mode);
    if (!handle)
      return svm_raise_error(vm, CANNOT_OPEN_FILE);
    owns = true;
  }
  else if (a == SDTYPE_USERPOINTER)
  {
    void *pointer = nullptr;
    svm_get_user_pointer(vm, 2, &pointer);
    // The null test is needed by itself: outside svmstd_create_file vouchedHandle is null too, and
    // a null pointer would compare equal to it.
    if (!pointer || pointer != vouchedHandle)
      return svm_raise_error(vm, WRONG_PARAMETER);
    handle = static_cast<FILE *>(pointer);
    // Any third argument other than null means ownership; svmstd_create_file passes 1 or null.
    owns = b != SDTYPE_NULL;
  }
  else
    return svm_raise_error(vm, WRONG_PARAMETER);
  SDFile *file = SDFile::create(svm_get_heap(vm), handle, owns);
  if (!svmstd_attach_stream(vm, 1, file))
  {
    // Without an attached instance nothing else would release the object. This also closes the
    // handle if it is owned.
    file->destroy();
    return svm_raise_error(vm, CANNOT_ATTACH);
  }
  return 0;
}

int64_t file_typeof(SDVM *vm)
{
  svm_push_string(vm, FILE_SCRIPT_NAME, -1);
  return 1;
}

int64_t file_close(SDVM *vm)
{
  SDFile *file = file_of(vm, 1);
  // A stream that is not owned, such as stdout, stays open and usable. The call returns quietly
  // for it and for an object that is not a file, with any lookup error cleared.
  if (file && file->owned())
    file->close();
  svm_clear_error(vm);
  return 0;
}

const SdStreamRow FILE_METHODS[] = {
    {"constructor", file_constructor, 3, "x"},
    {"_typeof", file_typeof, 1, "x"},
    {"close", file_close, 1, "x"},
    {nullptr, nullptr, 0, nullptr},
};

// Closes the file on every way out of the function that holds it; a failed fopen leaves null and
// nothing to close.
struct FileCloser
{
  FILE *f;
  ~FileCloser()
  {
    if (f)
      fclose(f);
  }
};
} // namespace

int64_t svmstd_register_io(SDVM *vm)
{
  int64_t top = svm_get_top(vm);
  if (svmstd_declare_stream_subclass(vm, FILE_SCRIPT_NAME, SDFILE_TYPE_TAG, FILE_REGISTRY_NAME, FILE_METHODS,
                                     nullptr) < 0)
    return -1;
  const struct
  {
    const char *name;
    FILE *handle;
  } standard[] = {{"stdout", stdout}, {"stdin", stdin}, {"stderr", stderr}};
  for (const auto &s : standard)
  {
    svm_push_string(vm, s.name, -1);
    // Not owned, so a script that closes or drops its stdout object does not close the stream of
    // the whole process.
    if (svmstd_create_file(vm, s.handle, false) < 0)
    {
      svm_set_top(vm, top);
      return -1;
    }
    // The name and the new object are on top, so -3 is the table beneath them.
    svm_create_slot(vm, -3, false);
  }
  svm_set_top(vm, top);
  return 0;
}

int64_t svmstd_create_file(SDVM *vm, FILE *file, bool owns)
{
  int64_t top = svm_get_top(vm);
  svm_push_registry_table(vm);
  svm_push_string(vm, FILE_REGISTRY_NAME, -1);
  if (svm_get_slot_raw(vm, -2) < 0)
  {
    svm_set_top(vm, top);
    return svm_raise_error(vm, NOT_A_FILE);
  }
  // The class has taken the place of its name, so the registry table under it can go. The call
  // then gets the root table, the pointer and the ownership flag as its three arguments.
  svm_remove_at(vm, -2);
  svm_push_root_table(vm);
  svm_push_user_pointer(vm, file);
  if (owns)
    svm_push_int(vm, 1);
  else
    svm_push_null(vm);
  // The earlier value is put back instead of null, so a nested call does not cancel an outer one.
  // This happens before the result is checked, so a failed constructor does not leave the handle
  // vouched for.
  FILE *previous = vouchedHandle;
  vouchedHandle = file;
  int64_t r = svm_call_closure(vm, 3, true, false);
  vouchedHandle = previous;
  if (r < 0)
  {
    svm_set_top(vm, top);
    return -1;
  }
  // Removes the class from under the result; on success exactly one value, the file object, is
  // added to the stack.
  svm_remove_at(vm, -2);
  return 0;
}

int64_t svmstd_get_file(SDVM *vm, int64_t index, FILE **out)
{
  // A closed file object still succeeds and gives a null handle. Ownership does not move to the
  // caller.
  SDFile *file = file_of(vm, index);
  if (!file)
    return svm_raise_error(vm, NOT_A_FILE);
  *out = file->file();
  return 0;
}

int64_t svmstd_loadfile(SDVM *vm, const char *path, bool raiseError)
{
  FileCloser f{fopen(path, "rb")};
  // The C library opens a folder for reading; it has no bytes to compile.
  struct stat info;
  if (!f.f || fstat(fileno(f.f), &info) != 0 || S_ISDIR(info.st_mode))
    return svm_raise_error(vm, CANNOT_OPEN_THE_FILE);
  // The length comes from seeking to the end, so input that cannot seek is refused. The position
  // must return to the start before the read.
  if (fseeko(f.f, 0, SEEK_END) != 0)
    return svm_raise_error(vm, CANNOT_READ_THE_FILE);
  off_t length = ftello(f.f);
  if (length < 0 || fseeko(f.f, 0, SEEK_SET) != 0)
    return svm_raise_error(vm, CANNOT_READ_THE_FILE);
  if (length > SDSTREAM_MAX_BYTES)
    return svm_raise_error(vm, FILE_TOO_LARGE);
  VmHeap *heap = svm_get_heap(vm);
  // An empty file still gets a one-byte block, and its source reaches the compiler with length 0.
  uint64_t size = length > 0 ? uint64_t(length) : 1;
  char *bytes = static_cast<char *>(svm_alloc(heap, size));
  // A short read counts as failure, so a partly read script is never compiled.
  bool complete = length == 0 || fread(bytes, 1, size_t(length), f.f) == size_t(length);
  int64_t r = complete ? svm_compile_source(vm, bytes, int64_t(length), path, raiseError, nullptr)
                       : svm_raise_error(vm, CANNOT_READ_THE_FILE);
  // Freed only after compiling has used the bytes, with the same size that was allocated.
  svm_free(heap, bytes, size);
  return r;
}

int64_t svmstd_dofile(SDVM *vm, const char *path, bool pushResult, bool raiseError)
{
  if (svm_get_top(vm) < 1)
    return svm_raise_error(vm, ENVIRONMENT_EXPECTED);
  int64_t r = svmstd_loadfile(vm, path, raiseError);
  if (r < 0)
    return r;
  // The stack now holds the environment and the closure, so -2 is the environment. Its copy
  // becomes the call's single argument, and the caller's own stays in place.
  svm_push_copy(vm, -2);
  r = svm_call_closure(vm, 1, pushResult, true);
  if (r < 0)
  {
    svm_pop(vm, 1);
    return r;
  }
  // With a result the stack is environment, closure, result, and the closure is taken from the
  // middle. Without one the closure is on top. Success returns 1 in both cases.
  if (pushResult)
    svm_remove_at(vm, -2);
  else
    svm_pop(vm, 1);
  return 1;
}

int64_t svmstd_writeclosuretofile(SDVM *vm, const char *path)
{
  // This mode empties an existing file at once, so its old contents are gone even if writing the
  // closure then fails.
  FileCloser f{fopen(path, "wb+")};
  if (!f.f)
    return svm_raise_error(vm, CANNOT_OPEN_THE_FILE);
  return svm_write_closure(vm, svmstd_file_write, f.f);
}

int64_t svmstd_file_read(void *file, void *buffer, int64_t count)
{
  size_t n = count > 0 ? fread(buffer, 1, size_t(count), static_cast<FILE *>(file)) : 0;
  // End of file, a read error and a count of zero or less all give -1, whereas svmstd_file_write
  // reports such cases through its count.
  return n > 0 ? int64_t(n) : -1;
}

int64_t svmstd_file_write(void *file, const void *buffer, int64_t count)
{
  return count > 0 ? int64_t(fwrite(buffer, 1, size_t(count), static_cast<FILE *>(file))) : 0;
}

int64_t svmstd_file_read_byte(void *fileReadBuffer)
{
  FileReadBuffer *in = static_cast<FileReadBuffer *>(fileReadBuffer);
  // Refills only when every buffered byte is used. A missing file counts as empty, and the end
  // gives 0.
  if (in->position >= in->size)
  {
    in->position = 0;
    in->size = in->file ? int64_t(fread(in->buffer, 1, sizeof(in->buffer), in->file)) : 0;
    if (in->size == 0)
      return 0;
  }
  return in->buffer[in->position++];
}

int64_t svmstd_file_read_pair(void *fileReadBuffer)
{
  FileReadBuffer *in = static_cast<FileReadBuffer *>(fileReadBuffer);
  if (in->size - in->position < 2)
  {
    // A byte left over from the last refill (an odd-length file, or byte reads mixed
    // in) starts the new buffer, so a unit never takes a byte the buffer does not hold.
    int64_t kept = in->size - in->position;
    // At most one byte is kept here. It moves to the front and the refill starts right behind it,
    // with one byte less room.
    if (kept > 0)
      in->buffer[0] = in->buffer[in->position];
    in->position = 0;
    size_t room = sizeof(in->buffer) - size_t(kept);
    in->size = kept + (in->file ? int64_t(fread(in->buffer + kept, 1, room, in->file)) : 0);
    // A single last byte makes no unit: the result is 0 and the byte stays in the buffer.
    if (in->size < 2)
      return 0;
  }
  // The first byte is the low half: 0x34 followed by 0x12 gives 0x1234.
  int64_t unit = in->buffer[in->position] | (in->buffer[in->position + 1] << 8);
  in->position += 2;
  return unit;
}

FILE *svmstd_fopen(const char *path, const char *mode)
{
  return fopen(path, mode);
}

int64_t svmstd_fread(void *buffer, int64_t size, int64_t count, FILE *file)
{
  // The result counts whole elements, not bytes. A refused size gives 0, just like a transfer that
  // moved nothing.
  return transfer_fits(size, count) ? int64_t(fread(buffer, size_t(size), size_t(count), file)) : 0;
}

int64_t svmstd_fwrite(const void *buffer, int64_t size, int64_t count, FILE *file)
{
  return transfer_fits(size, count) ? int64_t(fwrite(buffer, size_t(size), size_t(count), file)) : 0;
}

// The origin uses the script numbering of seek_file, not the SEEK_ constants of the C library;
// passing those would select a different origin.
int64_t svmstd_fseek(FILE *file, int64_t offset, int64_t origin)
{
  return seek_file(file, offset, origin);
}

int64_t svmstd_ftell(FILE *file)
{
  return ftello(file);
}

int64_t svmstd_fflush(FILE *file)
{
  return fflush(file);
}

int64_t svmstd_fclose(FILE *file)
{
  return fclose(file);
}

bool svmstd_feof(FILE *file)
{
  return feof(file) != 0;
}
