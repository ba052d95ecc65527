/*
 * Turns text lines into shell commands and collects such lines from a FIFO. EventFifoReader
 * gathers bytes without waiting and gives out complete lines; parse_shell_command takes one line,
 * reads its verb and lets the helpers consume the rest token by token. The helpers report only
 * success or failure, and the parser words the error message. Reader and parser share no state, so
 * lines from another source parse the same way.
 */
#include "platform/appShell/eventLine.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace
{
// Takes the next word off the front of rest. An empty result means that nothing but spaces was
// left, which callers use as the end of the line. Only spaces separate words, not tabs.
std::string_view nextToken(std::string_view &rest)
{
  size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos)
  {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  size_t end = rest.find(' ');
  std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return token;
}

std::string_view restOfLine(std::string_view rest)
{
  size_t start = rest.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string_view() : rest.substr(start);
}

// Reads decimal, or hexadecimal after 0x, and refuses signs, empty text and values above max.
bool parseUnsigned(std::string_view token, uint64_t max, uint64_t &value)
{
  int base = 10;
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
  {
    base = 16;
    token.remove_prefix(2);
  }
  if (token.empty() || token.size() > 16)
    return false;
  value = 0;
  for (char c : token)
  {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    value = value * base + digit;
    // Checked after every digit, so value cannot wrap with the 32-bit and smaller limits used
    // here. For 70000 with max 65535 the last digit fails.
    if (value > max)
      return false;
  }
  return true;
}

bool decodeUtf8(std::string_view text, std::u32string &out)
{
  out.clear();
  for (size_t i = 0; i < text.size();)
  {
    const unsigned char c = text[i];
    // The lead byte tells how many bytes follow; a stray continuation byte or 0xFF gives -1. The
    // next check also refuses a sequence cut off by the end of the text.
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || i + size_t(extra) >= text.size())
      return false;
    // Keeps the payload bits of the lead byte. For E2 82 AC, extra is 2 and the mask 0x0F, leaving
    // 2; the following bytes add 0x02 and 0x2C, giving 0x20AC.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; k++)
    {
      const unsigned char cc = text[i + k];
      if ((cc & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are no characters.
    static const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    // C0 AF decodes to 0x2F, below the 0x80 that a two-byte form must reach, so it is refused.
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out.push_back(cp);
    i += extra + 1;
  }
  return true;
}

// Three spellings: "-" for no characters, U+ with hexadecimal digits for one code point, and
// anything else as UTF-8. A lone "U+" has no digits and is taken as plain text.
bool parseCharacters(std::string_view token, std::u32string &out)
{
  if (token == "-")
  {
    out.clear();
    return true;
  }
  if (token.size() > 2 && token[0] == 'U' && token[1] == '+')
  {
    uint64_t cp = 0;
    if (!parseUnsigned(std::string("0x") + std::string(token.substr(2)), 0x10FFFF, cp))
      return false;
    out.assign(1, char32_t(cp));
    return true;
  }
  return decodeUtf8(token, out);
}

bool parseModifier(std::string_view token, uint32_t &flags)
{
  if (token == "cmd")
    flags |= 0x100000;
  else if (token == "opt")
    flags |= 0x80000;
  else if (token == "shift")
    flags |= 0x20000;
  else if (token == "ctrl")
    flags |= 0x40000;
  else
    return false;
  return true;
}
} // namespace

// On failure error holds the reason and out may be partly filled, so use out only after true. On
// success error is left as it was.
bool parse_shell_command(std::string_view line, ShellCommand &out, std::string &error)
{
  // Lines may end in CR LF; the reader cuts at the line feed only.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  out = ShellCommand();
  std::string_view rest = line;
  const std::string_view verb = nextToken(rest);
  uint64_t value = 0;
  auto keyCode = [&](std::string_view token)
  {
    if (!parseUnsigned(token, 0xFFFF, value))
    {
      error = "bad key code '" + std::string(token) + "'";
      return false;
    }
    out.keyCode = uint16_t(value);
    return true;
  };
  auto noMore = [&]
  {
    if (!nextToken(rest).empty())
    {
      error = "extra text after " + std::string(verb);
      return false;
    }
    return true;
  };

  if (verb == "key")
  {
    out.kind = ShellCommand::Key;
    if (!keyCode(nextToken(rest)))
      return false;
    const std::string_view chars = nextToken(rest);
    // A missing word is an error; a key without characters has to be written as "-".
    if (chars.empty() || !parseCharacters(chars, out.characters))
    {
      error = "bad characters '" + std::string(chars) + "'";
      return false;
    }
    for (std::string_view mod = nextToken(rest); !mod.empty(); mod = nextToken(rest))
      if (!parseModifier(mod, out.modifierFlags))
      {
        error = "unknown modifier '" + std::string(mod) + "'";
        return false;
      }
    return true;
  }
  if (verb == "keyup")
  {
    out.kind = ShellCommand::KeyUp;
    return keyCode(nextToken(rest)) && noMore();
  }
  if (verb == "flags")
  {
    out.kind = ShellCommand::Flags;
    if (!keyCode(nextToken(rest)))
      return false;
    const std::string_view mask = nextToken(rest);
    if (!parseUnsigned(mask, 0xFFFFFFFFu, value))
    {
      error = "bad modifier mask '" + std::string(mask) + "'";
      return false;
    }
    out.modifierFlags = uint32_t(value);
    return noMore();
  }
  if (verb == "click" || verb == "html" || verb == "menu")
  {
    out.kind = verb == "click" ? ShellCommand::Click : verb == "html" ? ShellCommand::Html : ShellCommand::Menu;
    // An id is one token; a path or a menu title may hold spaces.
    out.text = std::string(out.kind == ShellCommand::Click ? nextToken(rest) : restOfLine(rest));
    if (out.text.empty())
    {
      error = std::string(verb) + " needs an argument";
      return false;
    }
    // Only click has to check for leftovers, since the other two took the whole rest of the line.
    return out.kind != ShellCommand::Click || noMore();
  }
  if (verb == "quit")
  {
    out.kind = ShellCommand::Quit;
    return noMore();
  }
  error = "unknown command '" + std::string(verb) + "'";
  return false;
}

EventFifoReader::~EventFifoReader()
{
  if (fd >= 0)
    close(fd);
  if (keepAlive >= 0)
    close(keepAlive);
}

bool EventFifoReader::open(const char *path)
{
  fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  // Holding a write end of its own keeps the FIFO from reporting end of file whenever the last
  // writer leaves. The read end must be opened first: a non-blocking open for writing fails
  // without a reader.
  keepAlive = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return true;
}

// Appends the complete lines to out and returns how many were added. An unfinished line stays in
// pending until a later call brings its end.
int EventFifoReader::readLines(std::vector<std::string> &out)
{
  if (fd < 0)
    return 0;
  char buffer[4096];
  for (;;)
  {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0)
    {
      pending.append(buffer, size_t(n));
      continue;
    }
    // A signal interrupted the read, so try again; an empty FIFO or any other error ends the loop,
    // and what was already read is still split.
    if (n < 0 && errno == EINTR)
      continue;
    break;
  }
  int count = 0;
  for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
  {
    out.push_back(pending.substr(0, end));
    pending.erase(0, end + 1);
    count++;
  }
  return count;
}
