// The HTTP client's response-header receiver and parser over raw header blocks. The input
// is a sequence of blocks, each led by two bytes giving the block's response code (their
// little-endian value modulo 1000) and followed by raw lines up to a bare "\r\n" line,
// handed over one line at a time as the transfer library does. After every block the
// parsed map must equal a plain model of the rules: redirects drop what was kept, the
// name is the text before the first ':', the value starts after the blanks that follow
// and ends at the first line end, empty values are left out and the last one wins; views
// of earlier blocks stay readable while later lines are added.
#include "prog/daruRoda/marlet/http/httpClient.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace
{
using Model = std::map<std::string, std::string>;

Model model_of(const std::vector<std::string> &lines)
{
  Model m;
  for (const std::string &line : lines)
  {
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string value = line.substr(colon + 1);
    size_t first = value.find_first_not_of(' ');
    value.erase(0, first == std::string::npos ? value.size() : first);
    size_t end = value.find("\r\n");
    if (end != std::string::npos)
      value.resize(end);
    if (!value.empty())
      m[line.substr(0, colon)] = value;
  }
  return m;
}

void check(const httprequests::StringMap &parsed, const Model &model)
{
  if (parsed.size() != model.size())
    abort();
  auto it = model.begin();
  for (const auto &h : parsed)
  {
    if (std::string(h.first) != it->first || std::string(h.second) != it->second)
      abort();
    ++it;
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const char *text = reinterpret_cast<const char *>(data);
  httprequests::ResponseHeaders headers;
  std::vector<std::string> kept;
  Model model;
  size_t at = 0;
  while (at + 2 <= size)
  {
    long code = long(data[at] | (data[at + 1] << 8)) % 1000;
    at += 2;
    for (;;)
    {
      size_t end = at;
      while (end < size && text[end] != '\n')
        end++;
      if (end < size)
        end++;
      if (end == at)
        break;
      std::string line(text + at, end - at);
      at = end;
      if (line == "\r\n")
      {
        bool reported = headers.finishBlock(code);
        if (reported != (code < 300 || code > 399))
          abort();
        if (!reported)
          kept.clear();
        model = reported ? model_of(kept) : Model();
        check(headers.map(), model);
        break;
      }
      headers.addLine(line.data(), line.size());
      kept.push_back(line);
    }
  }
  check(headers.map(), model);
  return 0;
}
