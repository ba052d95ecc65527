/*
 * Converts bytes to padded base64 text and back, three bytes to four characters at a time.
 * Encoding and decoding both work out the exact output size first and write nothing when the
 * buffer is smaller. The decoder reads foreign characters as zero bits, so a caller that must tell
 * bad text from good runs base64Validate before it. No state is kept between calls.
 */
#include "launcher/content/base64.h"

namespace
{
const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return 0; // '=' and anything else: callers validate first
}

bool isAlphabet(char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
} // namespace

size_t base64EncodedSize(size_t n)
{
  return 4 * ((n + 2) / 3);
}

size_t base64Encode(const uint8_t *bytes, size_t n, char *out, size_t outCapacity)
{
  size_t need = base64EncodedSize(n);
  if (outCapacity < need)
    return 0;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3)
  {
    // Missing bytes of the last group stay zero: a lone "M" (0x4D) gives v = 0x4D0000 and the text
    // "TQ==".
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < n)
      v |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < n)
      v |= bytes[i + 2];
    out[o++] = ALPHABET[(v >> 18) & 63];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = i + 1 < n ? ALPHABET[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? ALPHABET[v & 63] : '=';
  }
  if (outCapacity > o)
    out[o] = 0;
  return o;
}

size_t base64DecodedSize(const char *text, size_t n)
{
  if (n == 0 || n % 4 != 0)
    return 0;
  // Exact, as n is a multiple of 4: "TQ==" gives 3, less 2 for the padding, so 1.
  size_t size = 3 * n / 4;
  if (text[n - 1] == '=')
    size -= text[n - 2] == '=' ? 2 : 1;
  return size;
}

size_t base64Decode(const char *text, size_t n, uint8_t *out, size_t outCapacity)
{
  size_t size = base64DecodedSize(text, n);
  if (n == 0 || n % 4 != 0 || outCapacity < size)
    return 0;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 4)
  {
    uint32_t v = uint32_t(decodeChar(text[i])) << 18 | uint32_t(decodeChar(text[i + 1])) << 12 |
                 uint32_t(decodeChar(text[i + 2])) << 6 | uint32_t(decodeChar(text[i + 3]));
    const uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    // The size bound drops the bytes that stand for padding: "TQ==" decodes to 4D 00 00 but stores
    // one byte.
    for (int k = 0; k < 3 && o < size; k++)
      out[o++] = b[k];
  }
  return o;
}

bool base64Validate(const char *text, size_t n)
{
  if (n == 0 || n % 4 != 0)
    return false;
  // The last two characters are left out because "=" may stand there and nowhere else.
  for (size_t i = 0; i + 2 < n; i++)
    if (!isAlphabet(text[i]))
      return false;
  char a = text[n - 2], b = text[n - 1];
  if (!isAlphabet(a) && a != '=')
    return false;
  if (!isAlphabet(b) && b != '=')
    return false;
  return !(a == '=' && b != '=');
}
