#include "prog/engine/ioSys/b64FileName.h"

#include <string.h>

namespace
{
uint8_t b64_value(char c)
{
  if (c >= 'A' && c <= 'Z')
    return uint8_t(c - 'A');
  if (c >= 'a' && c <= 'z')
    return uint8_t(c - 'a' + 26);
  if (c >= '0' && c <= '9')
    return uint8_t(c - '0' + 52);
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return 0;
}
} // namespace

int32_t b64_name_text_len(const char *text)
{
  const char *dot = strchr(text, '.');
  return int32_t(dot ? dot - text : int32_t(strlen(text)));
}

int32_t b64_decoded_size(const char *text, int32_t len)
{
  int32_t size = len / 4 * 3;
  if (len >= 2 && text[len - 1] == '=' && text[len - 2] == '=')
    size -= 2;
  else if (len >= 1 && text[len - 1] == '=')
    size -= 1;
  // "=" alone would otherwise give -1, which marks a free memory-file record.
  return size < 0 ? 0 : size;
}

void b64_decode_groups(const char *text, int32_t len, uint8_t *out)
{
  for (int32_t i = 0; i + 4 <= len; i += 4, out += 3)
  {
    // Each character gives 6 bits, first one highest: "QUJD" is 16, 20, 9, 3, which makes
    // 0x414243, "ABC".
    uint32_t v = uint32_t(b64_value(text[i])) << 18 | uint32_t(b64_value(text[i + 1])) << 12 |
                 uint32_t(b64_value(text[i + 2])) << 6 | b64_value(text[i + 3]);
    out[0] = uint8_t(v >> 16);
    out[1] = uint8_t(v >> 8);
    out[2] = uint8_t(v);
  }
}
