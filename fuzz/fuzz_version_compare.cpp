// Compares two version texts cut from the input (at its first zero byte, else in half):
// the answer is -1, 0 or 1, swapping the texts negates it, a text equals itself, and it
// agrees with a plain model (each part's first digit run without leading zeros, compared
// by length, then bytewise), so runs of any length are read without overflow.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "launcher/host/updateMaster/versionCheck.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
std::vector<std::string> numbers(const std::string &text)
{
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size())
  {
    size_t end = text.find('.', at);
    if (end == std::string::npos)
      end = text.size();
    std::string part = text.substr(at, end - at);
    size_t first = part.find_first_of("0123456789");
    if (first != std::string::npos)
    {
      size_t last = part.find_first_not_of("0123456789", first);
      std::string run = part.substr(first, last == std::string::npos ? std::string::npos : last - first);
      run.erase(0, run.find_first_not_of('0') == std::string::npos ? run.size() : run.find_first_not_of('0'));
      out.push_back(run);
    }
    at = end + 1;
  }
  return out;
}

int model(const std::string &a, const std::string &b)
{
  std::vector<std::string> x = numbers(a), y = numbers(b);
  for (size_t i = 0; i < x.size() && i < y.size(); i++)
  {
    if (x[i].size() != y[i].size())
      return x[i].size() < y[i].size() ? -1 : 1;
    if (int c = x[i].compare(y[i]))
      return c < 0 ? -1 : 1;
  }
  return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  const char *text = reinterpret_cast<const char *>(data);
  const char *zero = static_cast<const char *>(memchr(text, 0, size));
  size_t cut = zero ? size_t(zero - text) : size / 2;
  std::string a(text, cut), b(text + cut + (zero ? 1 : 0), size - cut - (zero ? 1 : 0));
  b = b.substr(0, strnlen(b.c_str(), b.size()));
  int ab = compareVersionStrings(a.c_str(), b.c_str());
  check(ab >= -1 && ab <= 1);
  check(compareVersionStrings(b.c_str(), a.c_str()) == -ab);
  check(compareVersionStrings(a.c_str(), a.c_str()) == 0);
  check(ab == model(a, b));
  return 0;
}
