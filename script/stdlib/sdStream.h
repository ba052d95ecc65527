// Byte streams for scripts: the abstract stream behind every "stream" instance, the
// growable in-memory blob, the registration of the stream classes and the host calls
// that create and read blobs.
#pragma once

#include "script/vm/svmApi.h"

#include <stdint.h>

// Type tags of the stream classes (a method bound on "std_stream" accepts every kind).
inline constexpr uint64_t SDSTREAM_TYPE_TAG = 0x80000000u;
inline constexpr uint64_t SDFILE_TYPE_TAG = 0x80000001u;
inline constexpr uint64_t SDBLOB_TYPE_TAG = 0x80000002u;

// Seek origins of SDStream::seek.
inline constexpr int SDSTREAM_SEEK_CUR = 0;
inline constexpr int SDSTREAM_SEEK_END = 1;
inline constexpr int SDSTREAM_SEEK_SET = 2;

// The largest blob and the largest single read: the VM's scratch buffer and its blob
// sizes are 32-bit quantities, so larger requests are refused with an error instead of
// reaching the default heap's fatal out-of-memory stop.
inline constexpr int64_t SDSTREAM_MAX_BYTES = 0x7FFFFFFF;

class SDStream
{
public:
  virtual ~SDStream() = default;
  virtual int64_t read(void *buffer, int64_t count) = 0;
  virtual int64_t write(const void *buffer, int64_t count) = 0;
  virtual int64_t flush() = 0;
  virtual int64_t tell() = 0;
  virtual int64_t len() = 0;
  virtual int64_t seek(int64_t offset, int origin) = 0;
  virtual bool isValid() = 0;
  virtual bool eos() = 0;
  // Runs the destructor and gives the object's block back to the heap it came from.
  virtual void destroy() = 0;
};

// A growable byte buffer in the VM heap. position <= size <= capacity; the bytes
// between size and capacity are zero.
class SDBlob final : public SDStream
{
public:
  // A blob of `size` zero bytes, or null when the size is negative or too large.
  static SDBlob *create(VmHeap *heap, int64_t size);

  int64_t read(void *buffer, int64_t count) override;
  int64_t write(const void *buffer, int64_t count) override;
  int64_t flush() override { return 0; }
  int64_t tell() override { return position; }
  int64_t len() override { return size; }
  int64_t seek(int64_t offset, int origin) override;
  bool isValid() override { return size == 0 || buffer != nullptr; }
  bool eos() override { return position == size; }
  void destroy() override;

  // Reserves exactly n zeroed bytes (never lengthens the blob; cuts size and position
  // down to n). False for a negative or too large n.
  bool resize(int64_t n);

  // An empty blob may own no buffer; its data is then still a valid address (of no
  // bytes), so that a null data pointer from the host calls always means failure.
  uint8_t *data() { return buffer ? buffer : noBytes; }
  int64_t length() const { return size; }
  int64_t allocated() const { return capacity; }

private:
  explicit SDBlob(VmHeap *h) : heap(h) {}
  ~SDBlob() override;
  bool grow(int64_t extra);

  VmHeap *heap;
  int64_t size = 0;
  int64_t capacity = 0;
  int64_t position = 0;
  uint8_t *buffer = nullptr;
  static uint8_t noBytes[1];
};

// One method or function row of a stream class: the parameter count includes `this`
// (negative = at least), the mask uses the VM's type letters.
struct SdStreamRow
{
  const char *name;
  NativeFunction function;
  int64_t paramCheck;
  const char *typeMask;
};

// Creates "std_stream" once per shared state and stores it as "stream" of the table
// on the stack top. 0.
int64_t svmstd_declare_stream_class(SDVM *vm);
// Declares a class derived from "std_stream" with its methods, stores it in the
// registry and as `scriptName` of the table on the stack top, and binds the function
// rows there. 0, or -1 ("table expected", or no base).
int64_t svmstd_declare_stream_subclass(SDVM *vm, const char *scriptName, uint64_t typeTag, const char *registryName,
                                       const SdStreamRow *methods, const SdStreamRow *functions);
// Registers "blob" and its five byte-order functions into the table on the stack top. 0.
int64_t svmstd_register_blob(SDVM *vm);
// A new blob of `size` bytes left on the stack top, and its bytes; null (stack as it
// was) on failure.
void *svmstd_create_blob(SDVM *vm, int64_t size);
int64_t svmstd_get_blob_data(SDVM *vm, int64_t index, void **out);
int64_t svmstd_get_blob_size(SDVM *vm, int64_t index);

// The stream behind the instance at the index (tag SDSTREAM_TYPE_TAG), or null after
// raising "invalid type tag" or "the stream is invalid".
SDStream *svmstd_get_stream(SDVM *vm, int64_t index);
// Attaches a stream to the instance at the index with the release callback that
// destroys it. False when the value is no instance.
bool svmstd_attach_stream(SDVM *vm, int64_t index, SDStream *stream);
