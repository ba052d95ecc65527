// UTF-8 <-> UTF-16 (little-endian code units, as the HTML engine takes its texts).
// Characters beyond the basic plane travel as surrogate pairs, so one emoji
// never spoils the rest of a text; a malformed sequence becomes U+FFFD.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <string_view>

// A bad sequence costs one byte and yields one U+FFFD, then decoding resumes at the next byte: the
// cut-off pair E2 82 gives two U+FFFD.
inline std::u16string utf8_to_utf16(std::string_view in)
{
  std::u16string out;
  // No input byte yields more than one unit, so this capacity is enough.
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size())
  {
    uint8_t c = uint8_t(in[i]);
    uint32_t cp = 0xFFFD;
    // The lead byte's high bits give the length; 0 marks a stray continuation byte or a lead of F8
    // and above.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > in.size())
    {
      i++;
      out.push_back(char16_t(0xFFFD));
      continue;
    }
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (size_t k = 1; k < len; k++)
    {
      uint8_t cc = uint8_t(in[i + k]);
      if ((cc & 0xC0) != 0x80)
      {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest value each length may encode. C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
      i++;
      out.push_back(char16_t(0xFFFD));
      continue;
    }
    i += len;
    if (cp >= 0x10000)
    {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    }
    else
      out.push_back(char16_t(cp));
  }
  return out;
}

inline std::string utf16_to_utf8(std::u16string_view in)
{
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++)
  {
    uint32_t cp = in[i];
    // A high surrogate counts only with a low one after it, which ++i consumes; a lone one becomes
    // U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00);
    else if (cp >= 0xD800 && cp <= 0xDFFF)
      cp = 0xFFFD;
    if (cp < 0x80)
      out.push_back(char(cp));
    else if (cp < 0x800)
    {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
    else
    {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The view borrows the text, which must be NUL-terminated and outlive it; null gives an empty
// view.
inline std::u16string_view u16_view(const char16_t *text)
{
  return text ? std::u16string_view(text) : std::u16string_view();
}
