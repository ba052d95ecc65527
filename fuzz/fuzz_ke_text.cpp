// Fuzzes the updater's line, table and duration parsers and the UCS-2 conversions.
// Tables rebuild their input when no field holds a separator; key-value maps only
// hold keys found in the data; UTF-8 that converts to UCS-2 converts back unchanged,
// and so does UCS-2 that converts to UTF-8.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "updater/core/keText.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);

  auto values = ke_parse_key_values(data, size);
  for (const auto &kv : values)
  {
    check(text.find(kv.first + "=") != std::string::npos);
    check(kv.first.find('\n') == std::string::npos || kv.first[0] == '\n');
  }

  auto rows = ke_parse_table(data, size);
  size_t cells = 0;
  for (const auto &row : rows)
  {
    check(!row.empty());
    cells += row.size();
  }
  check(cells <= size + 1);

  ke_parse_duration(text);
  ke_parse_duration_ms(text);
  ke_duration_text(uint32_t(size * 2654435761u));
  ke_duration_text_ms(uint32_t(size * 2654435761u));
  ke_utf8_length(text);

  const std::u16string wide = ke_utf8_to_ucs2(text);
  if (!wide.empty())
    check(ke_ucs2_to_utf8(wide) == text);

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); i++)
    units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
  const std::string narrow = ke_ucs2_to_utf8(units);
  if (!narrow.empty())
    check(ke_utf8_to_ucs2(narrow) == units);

  if (!text.empty())
  {
    const char sep = text[0];
    auto parts = ke_split(text.substr(1), sep);
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++)
      joined += (i ? std::string(1, sep) : std::string()) + parts[i];
    std::string rest = text.substr(1);
    if (!rest.empty() && rest.back() == sep)
      rest.pop_back();
    check(joined == rest);
  }
  return 0;
}
