// Fuzzes KePath normalisation and wildcard matching. A normalised text holds no
// backslash; normalising again changes only what one
// pass leaves for the next; the matcher agrees with a plain recursive
// reference on short inputs, and a path always matches its own folded text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "updater/core/kePath.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 2048;
constexpr size_t REFERENCE_LIMIT = 24;

// The textbook table over (pattern suffix, subject suffix): quadratic, where the plain
// recursive form takes exponential time on patterns with many "*".
bool reference_match(const std::string &p, const std::string &s)
{
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(s.size() + 1, 0));
  m[p.size()][s.size()] = 1;
  for (size_t i = p.size(); i-- > 0;)
    for (size_t j = s.size() + 1; j-- > 0;)
    {
      if (p[i] == '*')
        m[i][j] = m[i + 1][j] || (j < s.size() && m[i][j + 1]);
      else
        m[i][j] = j < s.size() && (p[i] == '?' || p[i] == s[j]) && m[i + 1][j + 1];
    }
  return m[0][0];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT)
    return 0;
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t cut = input.find('\x01');
  std::string subject = input.substr(0, cut);
  std::string pattern = cut == std::string::npos ? std::string("*") : input.substr(cut + 1);
  // "~" would pull in the home folder; it is tested elsewhere.
  if (!subject.empty() && subject[0] == '~')
    subject[0] = 'h';
  if (!pattern.empty() && pattern[0] == '~')
    pattern[0] = 'h';

  KePath path(subject);
  const std::string &t = path.str();
  check(t.find('\\') == std::string::npos);
  KePath again(t);
  // Normalising again changes only what one pass leaves for the next: a second "./",
  // a second trailing "/", or a "~" that a removed "./" brought to the front.
  check(again.str() == t || t.compare(0, 2, "./") == 0 || (t.size() >= 2 && t.back() == '/') || t[0] == '~');

  const std::string folded = path.folded();
  if (strlen(folded.c_str()) == folded.size() && folded.find_first_of("*?") == std::string::npos)
    check(ke_wildcard_match(folded.c_str(), folded.c_str()));
  check(path.matches("*"));

  std::string p = pattern.substr(0, strlen(pattern.c_str()));
  std::string s = subject.substr(0, strlen(subject.c_str()));
  if (p.size() <= REFERENCE_LIMIT && s.size() <= REFERENCE_LIMIT)
    check(ke_wildcard_match(p.c_str(), s.c_str()) == (p == "*" || reference_match(p, s)));
  else
    ke_wildcard_match(p.c_str(), s.c_str());

  path.matches(pattern);
  path.nameMatches(pattern);
  path.ancestors();
  path.withoutExtension();
  path.relativeTo(KePath(pattern));
  KePath canonical(path);
  ke_canonical_path(canonical);
  check(canonical.str().find("/./") == std::string::npos);
  return 0;
}
