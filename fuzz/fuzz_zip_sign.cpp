// The zip comment search, the signature form, base64 round trips and the whole
// in-memory check over arbitrary bytes.
#include "launcher/content/base64.h"
#include "launcher/content/signature.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<uint8_t> bytes(data, data + size);
  int64_t offset = -1;
  std::vector<uint8_t> comment, signature;
  if (findZipCommentAt0(bytes, offset, &comment))
  {
    if (offset < 21 || uint64_t(offset) + 2 > size || comment.size() != size - size_t(offset) - 2)
      abort();
    parseZipSign(comment, signature, "fuzz");
  }
  // Encoding then decoding gives the bytes back; the encoded text validates.
  std::vector<char> text(base64EncodedSize(size) + 1);
  size_t n = base64Encode(data, size, text.data(), text.size());
  if (n != base64EncodedSize(size) || (size && !base64Validate(text.data(), n)))
    abort();
  std::vector<uint8_t> back(base64DecodedSize(text.data(), n));
  if (base64Decode(text.data(), n, back.data(), back.size()) != size || (size && memcmp(back.data(), data, size) != 0))
    abort();
  // Validated text decodes to exactly the announced size.
  if (base64Validate(reinterpret_cast<const char *>(data), size))
  {
    std::vector<uint8_t> out(base64DecodedSize(reinterpret_cast<const char *>(data), size));
    if (base64Decode(reinterpret_cast<const char *>(data), size, out.data(), out.size()) != out.size())
      abort();
  }
  if (verifyZipBuffer(bytes) && offset > 0)
  {
    bytes[size_t(offset) - 1] ^= 1; // a signed archive: any change of the signed range is refused
    if (verifyZipBuffer(bytes))
      abort();
  }
  return 0;
}
