// Fuzzes "b64://" names and wildcard matching. A name's decoded size is what its whole groups
// hold less the padding, decoding writes exactly those groups, well-formed base64 encodes
// back to the same text, and the file opened from the name holds those bytes. Wildcards
// agree with the textbook matching table and a pattern always matches the text it came from.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "prog/engine/ioSys/b64FileName.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/wildcardMatch.h"

// Names the broken invariant before the crash libFuzzer records.
#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 4096;
constexpr size_t CANARY = 8;
constexpr size_t REFERENCE_LIMIT = 256;
constexpr uint8_t CANARY_BYTE = 0xA5;
constexpr const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool in_alphabet(char c)
{
  return c && strchr(ALPHABET, c);
}

std::string encode(const uint8_t *p, size_t n)
{
  std::string out;
  for (size_t i = 0; i + 3 <= n; i += 3)
  {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    for (int s = 18; s >= 0; s -= 6)
      out += ALPHABET[(v >> s) & 63];
  }
  return out;
}

void fuzz_b64(const std::string &name)
{
  const char *text = name.c_str();
  const int32_t len = b64_name_text_len(text);
  check(len >= 0 && size_t(len) <= name.size());
  check(text[len] == '\0' || text[len] == '.');
  const int32_t size = b64_decoded_size(text, len);
  const int32_t groups = len / 4 * 3;
  check(size >= 0 && size <= groups && size >= groups - 2);

  std::vector<uint8_t> out(size_t(groups) + CANARY, CANARY_BYTE);
  b64_decode_groups(text, len, out.data());
  for (size_t i = size_t(groups); i < out.size(); i++)
    check(out[i] == CANARY_BYTE);
  bool wellFormed = len % 4 == 0;
  for (int32_t i = 0; i < len && wellFormed; i++)
    wellFormed = in_alphabet(text[i]);
  if (wellFormed)
    check(encode(out.data(), size_t(groups)) == std::string(text, size_t(len)));

  // The file layer serves the same bytes under the "b64://" name.
  const std::string full = "b64://" + name;
  FileHandle fp = file_open(full.c_str(), VF_READ | VF_QUIET);
  if (!fp)
    return;
  check(file_length(fp) == size);
  std::vector<uint8_t> got(size_t(size) + 1);
  check(file_read(fp, got.data(), int(got.size())) == size);
  check(size == 0 || memcmp(got.data(), out.data(), size_t(size)) == 0);
  file_close(fp);
  FileStat st;
  check(file_stat(full.c_str(), &st) == 0 && st.size == size);
}

// Reference: the textbook table over (pattern suffix, text suffix), quadratic at worst.
bool reference_match(const std::string &p, const std::string &t)
{
  // m[i][j]: whether p[i..] matches t[j..].
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
  m[p.size()][t.size()] = 1;
  for (size_t i = p.size(); i-- > 0;)
    for (size_t j = t.size() + 1; j-- > 0;)
    {
      if (p[i] == '*')
        m[i][j] = m[i + 1][j] || (j < t.size() && m[i][j + 1]);
      else
        m[i][j] = j < t.size() && (p[i] == '?' || p[i] == t[j]) && m[i + 1][j + 1];
    }
  return m[0][0];
}

void fuzz_wildcard(const std::string &pattern, const std::string &text)
{
  const bool got = wildcard_match(pattern.c_str(), text.c_str());
  if (pattern.size() <= REFERENCE_LIMIT && text.size() <= REFERENCE_LIMIT)
    check(got == reference_match(pattern, text));
  // A text matches itself with every character turned into '?' or a star inserted.
  std::string starred = text;
  if (strchr(text.c_str(), '*') == nullptr && strchr(text.c_str(), '?') == nullptr)
  {
    check(wildcard_match(text.c_str(), text.c_str()));
    starred.insert(text.size() / 2, "*");
    check(wildcard_match(starred.c_str(), text.c_str()));
    check(wildcard_match(std::string(strlen(text.c_str()), '?').c_str(), text.c_str()));
  }
  check(wildcard_match("*", text.c_str()));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT)
    return 0;
  // Up to the first NUL: the name and the pattern; after it: the text to match.
  const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
  const std::string first(data, nul ? nul : data + size);
  const std::string second = nul ? std::string(nul + 1, data + size) : std::string();
  fuzz_b64(first);
  fuzz_wildcard(first, std::string(second.c_str()));
  return 0;
}
