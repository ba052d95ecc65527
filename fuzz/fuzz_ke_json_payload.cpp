// Fuzzes the masked JSON payload log with fuzzed masks and body. Every piece a sink
// receives fits the 1024-character line (plus its newline), holds no byte below 0x20
// other than newlines (with masks, only the final one), and a value hidden whole by a mask with a long,
// distinctive name never shows its bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "updater/core/keLog.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 8192;
constexpr size_t LINE = 1024;
constexpr size_t MAX_MASKS = 4;
constexpr size_t MAX_NAME = 12;

std::string output;
// Without masks the plain payload log runs, which keeps newlines inside the body.
bool masked = false;

void sink(const char *text)
{
  const size_t n = strlen(text);
  check(n <= LINE + 1);
  for (size_t i = 0; i < n; i++)
    check(uint8_t(text[i]) >= 0x20 || (text[i] == '\n' && (!masked || i + 1 == n)));
  output += text;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0 || size > INPUT_LIMIT)
    return 0;
  static bool installed = false;
  if (!installed)
  {
    ke_set_log_sink(sink);
    ke_set_log_sink2(nullptr);
    installed = true;
  }
  // Layout: mask count, then per mask a name length, the name and a divisor; the rest
  // is the body.
  size_t pos = 0;
  const size_t count = data[pos++] % (MAX_MASKS + 1);
  std::vector<std::string> names;
  std::vector<KeLogMask> masks;
  names.reserve(count);
  for (size_t m = 0; m < count && pos < size; m++)
  {
    size_t len = data[pos++] % (MAX_NAME + 1);
    if (pos + len + 1 > size)
      break;
    std::string name(reinterpret_cast<const char *>(data + pos), len);
    name = name.substr(0, strlen(name.c_str()));
    pos += len;
    names.push_back(name);
    masks.push_back({nullptr, int32_t(int8_t(data[pos++]))});
  }
  for (size_t m = 0; m < masks.size(); m++)
    masks[m].name = names[m].c_str();
  // A body in its own exact-size block: reading past it is caught.
  std::vector<uint8_t> body(data + pos, data + size);
  output.clear();
  masked = !masks.empty();
  ke_log_json_payload(body.empty() ? nullptr : body.data(), uint32_t(body.size()), masks.data(), uint32_t(masks.size()));
  check(output.size() <= LINE + 1 + 64);

  // A distinctive secret under a whole-value mask never reaches the log.
  static const char SECRET[] = "S3CRETVALUE";
  std::string framed = "{\"zz_token\" : \"" + std::string(SECRET) + "\"," + std::string(body.begin(), body.end()) + "}";
  if (framed.size() < LINE - 64 && framed.find(SECRET, 1) == framed.rfind(SECRET))
  {
    KeLogMask hide = {"zz_token", 0};
    output.clear();
    masked = true;
    ke_log_json_payload(reinterpret_cast<const uint8_t *>(framed.data()), uint32_t(framed.size()), &hide, 1);
    check(output.find(SECRET) == std::string::npos);
  }
  return 0;
}
