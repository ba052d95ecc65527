// The "utf8" text object on fuzz bytes: construction keeps exactly the well-formed prefix the
// engine's strict converter accepts, and slice, indexof, strtr and the case mapping keep to
// their models and never read outside the text or the (possibly ill-formed) strtr lists.
// Input: eight bytes of two 32-bit positions, a flag byte, then up to three NUL-separated
// fields: the text, from (also the indexof substring) and to.
#include "prog/daruRoda/marlet/bindMarletEx/bindUtf8.h"
#include "prog/engine/coreUtil/unicode.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
void check(bool ok)
{
  if (!ok)
    abort();
}

SDVM *the_vm()
{
  static SDVM *vm = svm_create_vm(64);
  return vm;
}

// A heap block of exactly the field and its terminator, so a read past it is caught.
std::unique_ptr<char[]> exact_copy(const std::string &s)
{
  std::unique_ptr<char[]> block(new char[s.size() + 1]);
  memcpy(block.get(), s.c_str(), s.size() + 1);
  return block;
}

// The byte offset of every character start of a well-formed text, and its length last.
std::vector<size_t> char_offsets(const std::string &text)
{
  std::vector<size_t> offsets;
  for (size_t i = 0; i < text.size(); i++)
    if ((uint8_t(text[i]) & 0xC0) != 0x80)
      offsets.push_back(i);
  offsets.push_back(text.size());
  return offsets;
}

size_t strict_prefix_length(const std::string &text, size_t *codePoints)
{
  std::vector<wchar_t> out(text.size() + 1);
  const char *src = text.c_str();
  wchar_t *dst = out.data();
  convert_utf8_to_utf32(&src, text.c_str() + text.size(), &dst, out.data() + out.size(), utf_strict);
  *codePoints = size_t(dst - out.data());
  return size_t(src - text.c_str());
}

bool well_formed(const char *s)
{
  size_t codePoints = 0;
  const std::string text(s);
  return strict_prefix_length(text, &codePoints) == text.size();
}

int64_t clamp_position(int64_t position, int64_t count)
{
  if (position < 0)
    position += count;
  return position < 0 ? 0 : position > count ? count : position;
}

void check_slice(bindmarlet::Utf8 &u, const std::string &kept, const std::vector<size_t> &offsets, int32_t start, int32_t end,
                 bool hasEnd)
{
  const int64_t count = int64_t(offsets.size()) - 1;
  const int64_t first = clamp_position(start, count);
  const int64_t last = hasEnd ? clamp_position(end, count) : count;
  const std::string expected = first < last ? kept.substr(offsets[first], offsets[last] - offsets[first]) : "";
  check(expected == u.sliceChars(start, end, hasEnd));
}

void check_indexof(const bindmarlet::Utf8 &u, const std::string &kept, const std::vector<size_t> &offsets,
                   const std::string &needle, int32_t startIndex)
{
  const int32_t found = u.indexOfBytes(needle.data(), int64_t(needle.size()), startIndex);
  int32_t expected = -1;
  if (startIndex >= 0 && !needle.empty())
    for (size_t i = size_t(startIndex); i + 1 < offsets.size(); i++)
    {
      const size_t at = offsets[i];
      const size_t after = at + needle.size();
      if (kept.compare(at, needle.size(), needle) == 0 && after <= kept.size() &&
          (after == kept.size() || (uint8_t(kept[after]) & 0xC0) != 0x80))
      {
        expected = int32_t(i);
        break;
      }
    }
  check(found == expected);
}

// The script forms with argument types chosen by the flags.
void run_script_forms(bindmarlet::Utf8 &u, uint8_t flags, int32_t start, int32_t end, const std::string &needle)
{
  SDVM *vm = the_vm();
  svm_set_top(vm, 0);
  svm_push_null(vm);
  if (flags & 0x10)
    svm_push_float(vm, float(start));
  else
    svm_push_int(vm, start);
  if (flags & 0x20)
    svm_push_int(vm, int64_t(end) << 32 | uint32_t(start));
  u.slice(vm);
  svm_set_top(vm, 0);
  svm_push_null(vm);
  svm_push_string(vm, needle.data(), int64_t(needle.size()));
  if (flags & 0x40)
    svm_push_int(vm, end);
  u.indexof(vm);
  svm_set_top(vm, 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 9)
    return 0;
  int32_t start, end;
  memcpy(&start, data, 4);
  memcpy(&end, data + 4, 4);
  const uint8_t flags = data[8];
  std::vector<std::string> fields(1);
  for (size_t i = 9; i < size && fields.size() <= 3; i++)
  {
    if (data[i] == 0)
      fields.emplace_back();
    else
      fields.back() += char(data[i]);
  }
  fields.resize(3);
  const std::string &text = fields[0];

  bindmarlet::Utf8 u(text.c_str());
  const std::string kept = u.str();
  size_t codePoints = 0;
  check(kept.size() == strict_prefix_length(text, &codePoints));
  check(text.compare(0, kept.size(), kept) == 0);
  check(u.charCount() == int32_t(codePoints));
  const std::vector<size_t> offsets = char_offsets(kept);

  // Small positions reach every boundary; the raw ones reach the 32-bit extremes.
  check_slice(u, kept, offsets, start, end, (flags & 1) != 0);
  check_slice(u, kept, offsets, int8_t(start), int8_t(end), (flags & 1) != 0);
  check_indexof(u, kept, offsets, fields[1], (flags & 2) ? int8_t(end) : end);

  auto from = exact_copy(fields[1]);
  auto to = exact_copy(fields[2]);
  u.strtr(from.get(), to.get());
  if (well_formed(from.get()) && well_formed(to.get()))
    check(well_formed(u.strtr(from.get(), to.get())));

  const std::string lower = u.toLower();
  const std::string upper = u.toUpper();
  check(well_formed(lower.c_str()) && well_formed(upper.c_str()));
  check(bindmarlet::Utf8(lower.c_str()).charCount() == u.charCount());
  check(bindmarlet::Utf8(upper.c_str()).charCount() == u.charCount());

  bindmarlet::Utf8 clone(u);
  check(kept == clone.str());
  run_script_forms(clone, flags, start, end, fields[1]);
  check(kept == u.str());
  return 0;
}
