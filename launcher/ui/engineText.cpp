#include "launcher/ui/engineText.h"

#include <errno.h>
#include <iconv.h>

namespace
{
constexpr const char *ENGINE_ENCODING = "UTF-16LE";
constexpr const char *HOST_ENCODING = "UTF-8";

// One conversion descriptor per direction and thread: the window converts on the main
// thread, web answers arrive on request threads.
class Converter
{
public:
  Converter(const char *to, const char *from) : cd(iconv_open(to, from)) {}
  ~Converter()
  {
    if (cd != reinterpret_cast<iconv_t>(-1))
      iconv_close(cd);
  }
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;

  // Converts all of in; an input unit iconv refuses (step bytes long) becomes the
  // replacement and the conversion resumes after it.
  std::string run(const char *in, size_t size, size_t step, std::string_view replacement)
  {
    std::string out;
    if (cd == reinterpret_cast<iconv_t>(-1))
      return out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char buffer[1024];
    char *src = const_cast<char *>(in);
    size_t left = size;
    while (left > 0)
    {
      char *dst = buffer;
      size_t room = sizeof buffer;
      size_t r = iconv(cd, &src, &left, &dst, &room);
      out.append(buffer, size_t(dst - buffer));
      if (r != size_t(-1))
        continue;
      if (errno == E2BIG)
        continue;
      // EILSEQ (a malformed unit) or EINVAL (a unit cut off at the end).
      size_t skip = left < step ? left : step;
      src += skip;
      left -= skip;
      out.append(replacement);
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

private:
  iconv_t cd;
};

Converter &toEngine()
{
  thread_local Converter c(ENGINE_ENCODING, HOST_ENCODING);
  return c;
}

Converter &fromEngine()
{
  thread_local Converter c(HOST_ENCODING, ENGINE_ENCODING);
  return c;
}
} // namespace

std::u16string engineTextFromUtf8(std::string_view text)
{
  static const char replacement[2] = {'\xFD', '\xFF'}; // U+FFFD, little-endian
  std::string bytes = toEngine().run(text.data(), text.size(), 1, std::string_view(replacement, 2));
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); i++)
    out[i] = char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
  return out;
}

std::string engineTextToUtf8(std::u16string_view text)
{
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); i++)
  {
    bytes[2 * i] = char(text[i] & 0xFF);
    bytes[2 * i + 1] = char(text[i] >> 8);
  }
  return fromEngine().run(bytes.data(), bytes.size(), 2, "\xEF\xBF\xBD");
}

std::string engineTextToUtf8(const char16_t *text, size_t length)
{
  return text ? engineTextToUtf8(std::u16string_view(text, length)) : std::string();
}

std::string engineTextToUtf8(const char16_t *text)
{
  return text ? engineTextToUtf8(std::u16string_view(text)) : std::string();
}
