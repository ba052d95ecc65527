/*
 * Gives scripts digests, CRC-32 values and new identifiers through the native module "hash". The
 * string natives fetch their argument through one length-checked helper, and the digests leave as
 * lowercase hex through another. File digests share a reading loop that passes blocks to a
 * callback, while the calling native owns the digest context and finishes it once the loop reports
 * success. A native returns 1 with its result pushed, or a negative value on failure.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindHash.h"

#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/coreUtil/crc32.h"
#include "prog/engine/coreUtil/md5.h"
#include "prog/engine/coreUtil/sha1.h"
#include "prog/engine/coreUtil/sha256.h"
#include "prog/engine/coreUtil/sha3.h"
#include "prog/engine/coreUtil/uuid.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "script/stdlib/sdModules.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace
{
// raise_path_error() puts the path in place of "%s", so both texts must keep that marker.
constexpr const char *OPEN_ERROR = "Failed to open file '%s'";
constexpr const char *READ_ERROR = "Failed to read file '%s'";
// Files are digested in blocks read through the file layer, never mapped: a game file
// shrunk by a download while mapped would end the process with SIGBUS.
constexpr int FILE_BLOCK = 1 << 20;

// Two digits a byte, with leading zeros: 0x0a, 0xff becomes "0aff". Each snprintf also writes a
// zero, which the next pair overwrites, so the 128-character buffer holds 63 bytes at most; a
// 32-byte digest needs 65 characters.
void push_hex(SDVM *vm, const uint8_t *bytes, int count)
{
  char text[128];
  for (int i = 0; i < count; i++)
    snprintf(text + i * 2, 3, "%02x", bytes[i]);
  svm_push_string(vm, text, count * 2);
}

// The string argument with its full length; the parameter check has made it a string.
// Lengths past the digests' 32-bit counts are refused instead of wrapped.
bool get_bytes(SDVM *vm, const char **data, int *length)
{
  int64_t size = 0;
  if (svm_get_string_with_length(vm, 2, data, &size) < 0)
    return false;
  // INT32_MAX itself is accepted, as it still fits the int below.
  if (size > INT32_MAX)
  {
    svm_raise_error(vm, "String is too long to digest");
    return false;
  }
  *length = int(size);
  return true;
}

// The digest covers the full length, including zero bytes inside the string. The context must go
// through init, update and final in that order.
int64_t native_md5(SDVM *vm)
{
  const char *data;
  int length;
  if (!get_bytes(vm, &data, &length))
    return -1;
  Md5Context ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, length);
  uint8_t digest[MD5_DIGEST_BYTES];
  md5_final(&ctx, digest);
  push_hex(vm, digest, MD5_DIGEST_BYTES);
  return 1;
}

int64_t native_sha1(SDVM *vm)
{
  const char *data;
  int length;
  if (!get_bytes(vm, &data, &length))
    return -1;
  uint8_t digest[SHA1_DIGEST_BYTES];
  sha1_buffer(data, length, digest);
  push_hex(vm, digest, SHA1_DIGEST_BYTES);
  return 1;
}

int64_t native_sha256(SDVM *vm)
{
  const char *data;
  int length;
  if (!get_bytes(vm, &data, &length))
    return -1;
  uint8_t digest[SHA256_DIGEST_BYTES];
  sha256_buffer(data, length, digest);
  push_hex(vm, digest, SHA256_DIGEST_BYTES);
  return 1;
}

int64_t native_sha3_256(SDVM *vm)
{
  const char *data;
  int length;
  if (!get_bytes(vm, &data, &length))
    return -1;
  uint8_t digest[SHA3_256_DIGEST_BYTES];
  sha3_256_buffer(data, length, digest);
  push_hex(vm, digest, SHA3_256_DIGEST_BYTES);
  return 1;
}

// Builds the message in a std::string, so a long path isn't cut. A format without "%s" would make
// find() return npos and replace() throw std::out_of_range.
int64_t raise_path_error(SDVM *vm, const char *format, const char *path)
{
  std::string text(format);
  text.replace(text.find("%s"), 2, path);
  return svm_raise_error(vm, text.c_str());
}

// Opens the path through the file layer (base paths, mounts, packed images) and feeds its
// contents to the digest block by block. An empty file counts as unreadable, as a file that
// cannot be mapped did.
template <class Feed> int64_t digest_file(SDVM *vm, Feed feed)
{
  const char *path = nullptr;
  if (svm_get_string(vm, 2, &path) < 0 || !path)
    return -1;
  FileHandle file = file_open(path, VF_READ | VF_QUIET);
  if (!file)
    return raise_path_error(vm, OPEN_ERROR, path);
  // The 1 MiB block lives on the heap, too large to put on a thread's stack with confidence.
  std::vector<char> block(FILE_BLOCK);
  int64_t total = 0;
  for (;;)
  {
    const int got = file_read(file, block.data(), FILE_BLOCK);
    if (got < 0)
    {
      // Resetting the total sends a failed read down the same path as an empty file, even when
      // earlier blocks were already fed.
      total = 0;
      break;
    }
    if (got == 0)
      break;
    // Passes the count actually read, since the last block is usually short and the rest of the
    // buffer still holds older bytes.
    feed(block.data(), got);
    total += got;
  }
  // Both ways out of the loop come through here, so the handle is closed before an error is
  // raised.
  file_close(file);
  if (total == 0)
    return raise_path_error(vm, READ_ERROR, path);
  // Nothing has been pushed yet; 0 tells the caller to finish its context and push the digest.
  return 0;
}

int64_t native_file_sha256(SDVM *vm)
{
  Sha256Context ctx;
  sha256_init(&ctx);
  // The callback updates the context by reference across blocks. After a failure the partly fed
  // context is dropped without a digest.
  if (digest_file(vm, [&](const char *data, int length) { sha256_update(&ctx, data, length); }) < 0)
    return -1;
  uint8_t digest[SHA256_DIGEST_BYTES];
  sha256_final(&ctx, digest);
  push_hex(vm, digest, SHA256_DIGEST_BYTES);
  return 1;
}

int64_t native_file_sha3_256(SDVM *vm)
{
  Sha3_256Context ctx;
  sha3_256_init(&ctx);
  if (digest_file(vm, [&](const char *data, int length) { sha3_256_update(&ctx, data, length); }) < 0)
    return -1;
  uint8_t digest[SHA3_256_DIGEST_BYTES];
  sha3_256_final(&ctx, digest);
  push_hex(vm, digest, SHA3_256_DIGEST_BYTES);
  return 1;
}

// The CRC-32 from the optional third argument's low 32 bits as the register (all ones by
// default).
bool crc_of_argument(SDVM *vm, uint32_t *crc)
{
  const char *data;
  int length;
  if (!get_bytes(vm, &data, &length))
    return false;
  uint32_t reg = 0xffffffffu;
  // Slot 2 is the string, so a third slot means the script passed a register value.
  if (svm_get_top(vm) >= 3)
  {
    int64_t value = 0;
    svm_get_int(vm, 3, &value);
    // Keeps the low 32 bits: -1 becomes 0xffffffff, the same as the default.
    reg = uint32_t(value);
  }
  *crc = crc32_calc(data, uint32_t(length), reg);
  return true;
}

int64_t native_crc32(SDVM *vm)
{
  uint32_t crc;
  if (!crc_of_argument(vm, &crc))
    return -1;
  char text[16];
  // Padded to eight digits, so 0x1a2b gives "00001a2b".
  snprintf(text, sizeof(text), "%08x", crc);
  svm_push_string(vm, text, -1);
  return 1;
}

int64_t native_crc32_int(SDVM *vm)
{
  uint32_t crc;
  if (!crc_of_argument(vm, &crc))
    return -1;
  // Widened from unsigned, so the script gets 0 to 4294967295 and no negative values.
  svm_push_int(vm, int64_t(crc));
  return 1;
}

int64_t native_create_guid(SDVM *vm)
{
  uint8_t uuid[UUID_BYTES];
  if (!uuid_generate_v7(uuid))
    return svm_raise_error(vm, "Cannot read the system random device");
  // One extra character for the terminating zero, which the pushed length leaves out.
  char text[UUID_TEXT_LENGTH + 1];
  uuid_to_string(uuid, text, sizeof(text));
  svm_push_string(vm, text, UUID_TEXT_LENGTH);
  return 1;
}
} // namespace

bool bindmarlet::bind_hash(SdModules &modules)
{
  Sdbind::TableObject exports(modules.getVM());
  exports.bindNativeClosure("md5", native_md5, 2, ".s", nullptr);
  exports.bindNativeClosure("sha1", native_sha1, 2, ".s", nullptr);
  exports.bindNativeClosure("sha256", native_sha256, 2, ".s", nullptr);
  exports.bindNativeClosure("sha3_256", native_sha3_256, 2, ".s", nullptr);
  exports.bindNativeClosure("file_sha256", native_file_sha256, 2, ".s", nullptr);
  exports.bindNativeClosure("file_sha3_256", native_file_sha3_256, 2, ".s", nullptr);
  // The CRC natives take an optional third slot, hence -2 in place of the exact 2 above. The "i"
  // in the mask matters because crc_of_argument() doesn't check the result of svm_get_int().
  exports.bindNativeClosure("crc32", native_crc32, -2, ".si", nullptr);
  exports.bindNativeClosure("crc32_int", native_crc32_int, -2, ".si", nullptr);
  exports.bindNativeClosure("create_guid", native_create_guid, 1, ".s", nullptr);
  return modules.addNativeModule("hash", exports);
}
