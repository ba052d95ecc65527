// The native module "base64" and its codec: standard and URL-safe base64 of texts, the JSON
// text of script values, binary BLK streams and blobs; a lenient decoder.
#pragma once

#include <stdint.h>

#include <string>

class SdModules;

// A working buffer. Sizes are computed in 64 bits; a result that would not fit the 32-bit
// length is refused (false) instead of wrapping into a short buffer.
class Base64Codec
{
public:
  static constexpr int64_t MAX_LENGTH = INT32_MAX;

  // Holds the text up to its first zero byte.
  void setText(const char *text);
  // Standard alphabet with "=" padding; the text is then text() (length() counts the zero).
  bool encode(const void *data, int64_t count);
  // "-" and "_" for "+" and "/", no padding.
  bool encodeUrl(const void *data, int64_t count);
  // The held text decoded: spaces and line feeds skipped, "=" or a zero byte ends it,
  // characters outside the alphabet count as 0; cut at the first zero byte.
  void decode(std::string &out);
  void decodeUrl(std::string &out);
  // The output size of the held text: (3L - 3P) / 4 with P trailing "=".
  int64_t decodedSize() const;
  // Decodes into buf (decodedSize() bytes at most, no zero-byte cut); the bytes written.
  int64_t decodeTo(void *buf, int64_t size) const;

  const char *text() const { return buffer.c_str(); }
  int64_t length() const { return len; }

private:
  bool encodeAs(const void *data, int64_t count, bool url);

  std::string buffer;
  int64_t len = 0;
};

namespace bindmarlet
{
// Registers "base64" in the manager's VM. Main thread.
bool bind_base64(SdModules &modules);

inline constexpr char BASE64_TOO_LONG[] = "Base64 result is too long";
} // namespace bindmarlet
