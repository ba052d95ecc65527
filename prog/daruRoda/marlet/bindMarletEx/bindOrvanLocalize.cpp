/*
 * Provides the "orvan.localize" script module: text lookup with placeholder filling, line break
 * marks for Chinese and Japanese, and language settings. A lookup picks the localized text, else
 * the caller's fallback, else the key, and sends it through apply_loc_params. The break functions
 * share mark_breaks, which decodes the text and asks a rule for each pair of neighbours whether a
 * tab goes between them. The closures read arguments by stack position, the first script argument
 * being at 2.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanLocalize.h"

#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/log.h"
#include "script/stdlib/sdModules.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// The tab is the mark that gets inserted. A zero-width space already in the text counts as a mark
// too, so no tab is added beside it.
constexpr char32_t MARK = 0x0009;
constexpr char32_t ZERO_WIDTH_SPACE = 0x200B;

// A character listed here must not begin a line, such as U+3002, the ideographic full stop. The
// lookup is a linear search, so the order of entries has no effect.
const std::vector<char32_t> CN_NO_BREAK_BEFORE = {
    0x000D, 0x000A, 0x0009, 0x0020, 0x0021, 0x0025, 0x0029, 0x002C, 0x002E, 0x003A, 0x003B, 0x003E, 0x003F, 0x005D,
    0x007D, 0x00A2, 0x00A8, 0x00B0, 0x00B7, 0x02C7, 0x02C9, 0x2015, 0x2016, 0x2019, 0x201D, 0x201E, 0x201F, 0x2020,
    0x2021, 0x203A, 0x2103, 0x2236, 0x3001, 0x3002, 0x3003, 0x3006, 0x3008, 0x300A, 0x300C, 0x300E, 0x3015, 0x3017,
    0x301E, 0xFE35, 0xFE39, 0xFE3D, 0xFE3F, 0xFE43, 0xFE58, 0xFE5A, 0xFE5C, 0xFF01, 0xFF02, 0xFF05, 0xFF07, 0xFF09,
    0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF40, 0xFF5C, 0xFF5D, 0xFF5E};
const std::vector<char32_t> CN_NO_BREAK_AFTER = {0x000D, 0x000A, 0x0009, 0x0020, 0x0024, 0x0028, 0x002A, 0x002C,
                                                 0x00A3, 0x00A5, 0x00B7, 0x2018, 0x201C, 0x3008, 0x300A, 0x300C,
                                                 0x300E, 0x3010, 0x3014, 0x3016, 0x301D, 0xFE57, 0xFE59, 0xFE5B,
                                                 0xFF04, 0xFF08, 0xFF0E, 0xFF3B, 0xFF5B, 0xFFE1, 0xFFE5};
const std::vector<char32_t> JP_OPENING = {0x0028, 0x005B, 0x00AB, 0x2018, 0x201C, 0x3008, 0x300A, 0x300C,
                                          0x300E, 0x3010, 0x3014, 0x3016, 0x3018, 0x301D, 0xFF5B, 0xFF5F};
// Built once by a lambda so that the run U+31F0 to U+31FF can be added by a loop instead of being
// spelled out.
const std::vector<char32_t> JP_NO_BREAK_BEFORE = []
{
  std::vector<char32_t> v = {0x0029, 0x005D, 0xFF5D, 0x3015, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011, 0x3019, 0x3017,
                             0x301F, 0x2019, 0x201D, 0xFF60, 0x00BB, 0x30FD, 0x30FE, 0x30FC, 0x30A1, 0x30A3, 0x30A5,
                             0x30A7, 0x30A9, 0x30C3, 0x30E3, 0x30E5, 0x30E7, 0x30EE, 0x30F5, 0x30F6, 0x3041, 0x3043,
                             0x3045, 0x3047, 0x3049, 0x3063, 0x3083, 0x3085, 0x3087, 0x308E, 0x3095, 0x3096};
  for (char32_t c = 0x31F0; c <= 0x31FF; c++)
    v.push_back(c);
  for (char32_t c : {0x3005, 0x303B, 0x2010, 0x30A0, 0x2013, 0x301C, 0x003F, 0x0021, 0x203C, 0x2047, 0x2048, 0x2049, 0x30FB,
                     0x3001, 0x003A, 0x003B, 0x002C, 0x3002, 0x002E})
    v.push_back(c);
  return v;
}();
// A break is allowed after these whatever class the next character has, unless that one is in
// JP_NO_BREAK_BEFORE: U+3002 followed by U+300D stays together.
const std::vector<char32_t> JP_BREAK_AFTER = {0x3000, 0x3001, 0x3002, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011,
                                              0x3015, 0x3017, 0x3019, 0x301B, 0xFF01, 0xFF09, 0xFF1A};

bool in(const std::vector<char32_t> &set, char32_t c)
{
  return std::find(set.begin(), set.end(), c) != set.end();
}
bool is_mark(char32_t c)
{
  return c == MARK || c == ZERO_WIDTH_SPACE;
}
// Covers the ASCII letters and their full-width forms; accented letters are not included.
bool is_latin(char32_t c)
{
  return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
}
bool is_digit(char32_t c)
{
  return (c >= 0x30 && c <= 0x39) || (c >= 0xFF10 && c <= 0xFF19);
}
bool is_hiragana(char32_t c)
{
  return c >= 0x3040 && c <= 0x309F;
}
bool is_katakana(char32_t c)
{
  // The block also holds U+30FB and U+30FC. JP_NO_BREAK_BEFORE stops a break in front of them, but
  // as the left character they act as katakana, so U+30FB before an ideograph gets a break.
  return c >= 0x30A0 && c <= 0x30FF;
}
bool is_ideograph(char32_t c)
{
  return c >= 0x4E00 && c <= 0x9FAF;
}

// The offsets refer to the string that was split, so that string must be alive and unchanged while
// they are used.
struct CodePoint
{
  char32_t value;
  size_t start, length; // bytes in the text, copied as they are
};

// Decodes by the lead byte; a sequence cut by the end of the text (or a stray byte) is one
// byte, so the walk never reads past the text.
std::vector<CodePoint> split_code_points(const std::string &text)
{
  std::vector<CodePoint> out;
  size_t i = 0;
  while (i < text.size())
  {
    const uint8_t lead = uint8_t(text[i]);
    // A byte that cannot start a sequence (a continuation byte, 0xF8 and above) stands alone:
    // read as a four-byte lead it would make a character, and earn break marks, out of stray bytes.
    size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    if (i + length > text.size())
      length = 1;
    // A sequence whose following bytes are not continuation bytes is not a character:
    // its lead byte is copied alone (a "\xE2\x00\x8B" must not read as a zero-width space).
    for (size_t k = 1; k < length; k++)
      if ((uint8_t(text[i + k]) & 0xC0) != 0x80)
      {
        length = 1;
        break;
      }
    // The shift keeps the payload bits of the lead byte. For E3 81 82 the length is 3, the mask
    // 0xFF >> 4 = 0x0F and the start value 3; adding six bits per byte gives 0xC1, then 0x3042.
    char32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; k++)
      value = (value << 6) | (uint8_t(text[i + k]) & 0x3F);
    out.push_back({value, i, length});
    i += length;
  }
  return out;
}

// At least one side must lie above 0xFF, so Latin words stay whole: "ab" gets no break, but "a"
// before U+4E2D does, as do two neighbouring ideographs.
bool cn_break(char32_t p, char32_t c)
{
  return !is_mark(p) && !is_mark(c) && (p > 0xFF || c > 0xFF) && !in(CN_NO_BREAK_AFTER, p) && !in(CN_NO_BREAK_BEFORE, c);
}

// The bans come first, then the break-after table, then the change of character class. Neighbours
// of one class stay together, and so does an ideograph with the hiragana after it: U+65E5 U+672C
// U+306F U+6771 gets a single break, after U+306F.
bool jp_break(char32_t p, char32_t c)
{
  if (is_mark(p) || is_mark(c) || in(JP_OPENING, p) || in(JP_NO_BREAK_BEFORE, c))
    return false;
  if (in(JP_BREAK_AFTER, p))
    return true;
  const bool pLatinDigit = is_latin(p) || is_digit(p), cLatinDigit = is_latin(c) || is_digit(c);
  if (pLatinDigit && cLatinDigit)
    return false;
  // A digit before an ideograph matches no rule, so "3" and U+6708 stay on one line, while "3" and
  // U+30AB may be split.
  if (is_digit(p) && (is_hiragana(c) || is_katakana(c)))
    return true;
  if (is_hiragana(p) && (is_katakana(c) || is_ideograph(c) || cLatinDigit))
    return true;
  if (is_katakana(p) && (is_ideograph(c) || cLatinDigit))
    return true;
  if (is_ideograph(p) && (is_katakana(c) || cLatinDigit))
    return true;
  if (is_latin(p) && (is_ideograph(c) || is_katakana(c)))
    return true;
  return false;
}

// Walks over pairs, holding p back until its right neighbour is known. Since both rules refuse a
// break next to a mark, text that was already marked comes out of a second pass unchanged.
std::string mark_breaks(const std::string &text, bool (*decide)(char32_t, char32_t))
{
  const std::vector<CodePoint> points = split_code_points(text);
  if (points.size() <= 1)
    return text;
  std::string out;
  // Each character has at least one byte and gains at most one tab, so twice the size is enough
  // and the buffer never has to grow.
  out.reserve(text.size() * 2);
  CodePoint p = points[0];
  for (size_t i = 1; i < points.size(); i++)
  {
    const CodePoint &c = points[i];
    // Drops c and keeps p, so a run of marks shrinks to its first one: "a", tab, tab, "b" becomes
    // "a", tab, "b".
    if (is_mark(p.value) && is_mark(c.value))
      continue;
    // Copies the original bytes instead of encoding the value again, so malformed bytes pass
    // through as they were.
    out.append(text, p.start, p.length);
    if (decide(p.value, c.value))
      out.push_back('\t');
    p = c;
  }
  out.append(text, p.start, p.length);
  return out;
}

// The searched text must not be empty, as an empty one matches at every position; the callers'
// patterns always contain braces.
void replace_all(std::string &buffer, const std::string &from, const std::string &to)
{
  // Resumes after the inserted value, so a value holding the placeholder cannot loop.
  for (size_t at = buffer.find(from); at != std::string::npos; at = buffer.find(from, at + to.size()))
    buffer.replace(at, from.size(), to);
}

// Picks one of the forms separated by slashes. With "day/days", 0 gives "day", 1 gives "days", and
// 5 is past the end and gives the last form, as does -1. Empty input still yields one empty piece,
// so front() and back() are valid.
std::string choose_form(const std::string &forms, int r)
{
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;)
  {
    const size_t slash = forms.find('/', start);
    pieces.push_back(forms.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos)
      break;
    start = slash + 1;
  }
  if (r == -1)
    return pieces.back();
  if (r >= 1)
    return size_t(r) < pieces.size() ? pieces[size_t(r)] : pieces.back();
  return pieces.front();
}

// Fills "{name}" and "{name=form/form}" placeholders from the object's string-keyed slots.
std::string apply_loc_params(SDVM *vm, const char *text, int64_t object)
{
  std::string buffer(text);
  if (object == 0)
    return buffer;
  // The object is given by its absolute stack index, which stays correct while the iteration
  // pushes values above it. The saved top is restored after each pass to drop the iterator.
  const int64_t top = svm_get_top(vm);
  svm_push_null(vm);
  while (svm_iterate_next(vm, object) == 0)
  {
    // The first pass fills plain "{name}" with values turned into strings, and the second resolves
    // the forms. In this order names nested in a form list, as in "{n={one}/{many}}", are filled
    // before the second pass looks for the closing brace.
    if (svm_get_type(vm, -2) == SDTYPE_STRING && svm_push_as_string(vm, -1) == 0)
    {
      const char *key = nullptr, *value = nullptr;
      int64_t keyLength = 0, valueLength = 0;
      // The converted string lies on top of the pair, so the key has moved from -2 to -3. Both are
      // copied before the pop.
      svm_get_string_with_length(vm, -3, &key, &keyLength);
      svm_get_string_with_length(vm, -1, &value, &valueLength);
      // Built by appending: gcc 12 warns (-Wrestrict, wrongly) on "{" + std::string here.
      std::string pattern(1, '{');
      pattern.append(key, size_t(keyLength)).push_back('}');
      replace_all(buffer, pattern, std::string(value, size_t(valueLength)));
      svm_pop(vm, 1);
    }
    else
      svm_clear_error(vm);
    svm_pop(vm, 2);
  }
  svm_set_top(vm, top);
  svm_push_null(vm);
  while (svm_iterate_next(vm, object) == 0)
  {
    const uint32_t type = svm_get_type(vm, -1);
    if (svm_get_type(vm, -2) == SDTYPE_STRING && (type == SDTYPE_INTEGER || type == SDTYPE_FLOAT || type == SDTYPE_BOOL))
    {
      int64_t n = 0;
      if (type == SDTYPE_FLOAT)
      {
        float f = 0;
        svm_get_float(vm, -1, &f);
        // Converting a float outside the integer range is undefined, so such values, and NaN,
        // which fails both comparisons, count as 0. The fraction is cut off: 2.7 gives 2.
        n = f > -2147483648.0f && f < 2147483648.0f ? int64_t(f) : 0;
      }
      else if (type == SDTYPE_BOOL)
        svm_get_bool(vm, -1, &n);
      else
        svm_get_int(vm, -1, &n);
      const char *key = nullptr;
      int64_t keyLength = 0;
      svm_get_string_with_length(vm, -2, &key, &keyLength);
      std::string open(1, '{');
      open.append(key, size_t(keyLength)).push_back('=');
      size_t at = 0;
      // The position does not move after a replacement, yet the loop ends: a placeholder stops at
      // its first closing brace, so the chosen form has none and every round uses up at least one.
      while ((at = buffer.find(open, at)) != std::string::npos)
      {
        const size_t close = buffer.find('}', at + open.size());
        // A placeholder without a closing brace stays in the text as it is.
        if (close == std::string::npos)
          break;
        const std::string placeholder = buffer.substr(at, close - at + 1);
        // Cuts out the part between "=" and "}". For "{n=day/days}" the opening has 3 characters
        // of 12, which leaves 12 - 3 - 1 = 8: "day/days".
        const std::string form =
            choose_form(placeholder.substr(open.size(), placeholder.size() - open.size() - 1), get_plural_form_id(int32_t(n)));
        replace_all(buffer, placeholder, form);
      }
    }
    svm_pop(vm, 2);
  }
  svm_set_top(vm, top);
  return buffer;
}

bool is_param_object(uint32_t type)
{
  return type == SDTYPE_TABLE || type == SDTYPE_CLASS || type == SDTYPE_INSTANCE;
}

// The position is the stack index, so the first script argument is reported as #2. A long key is
// cut to fit the buffer.
int64_t raise_unexpected(SDVM *vm, int64_t position, uint32_t type, const char *key)
{
  char text[512];
  snprintf(text, sizeof(text), "Unexpected argument #%d type %X for loc(%s)", int(position), type, key);
  return svm_raise_error(vm, text);
}

int64_t native_loc(SDVM *vm)
{
  const char *key = nullptr;
  if (svm_get_type(vm, 2) != SDTYPE_STRING || svm_get_string(vm, 2, &key) < 0)
  {
    svm_push_null(vm);
    return 1;
  }
  bool caseInsensitive = false;
  const char *fallback = nullptr;
  int64_t object = 0;
  // Arguments after the key are told apart by type, so they may come in any order; the last of
  // each kind wins and nulls are skipped.
  for (int64_t i = 3; i <= svm_get_top(vm); i++)
  {
    const uint32_t type = svm_get_type(vm, i);
    if (type == SDTYPE_NULL)
      continue;
    if (type == SDTYPE_BOOL)
    {
      int64_t b = 0;
      svm_get_bool(vm, i, &b);
      caseInsensitive = b != 0;
    }
    else if (type == SDTYPE_STRING)
      svm_get_string(vm, i, &fallback);
    else if (is_param_object(type))
      object = i;
    else
      return raise_unexpected(vm, i, type, key);
  }
  // The fallback is used only when the key has no id. If an id exists but its text is null, the
  // key itself is shown.
  const LocTextId id = find_localized_text_id(key, caseInsensitive);
  const char *text = id ? get_localized_text_by_id(id) : (fallback ? fallback : key);
  const std::string out = apply_loc_params(vm, text ? text : key, object);
  svm_push_string(vm, out.data(), int64_t(out.size()));
  return 1;
}

int64_t native_loc_for_lang(SDVM *vm)
{
  const char *key = nullptr, *language = nullptr;
  if (svm_get_type(vm, 2) != SDTYPE_STRING || svm_get_type(vm, 3) != SDTYPE_STRING)
  {
    svm_push_null(vm);
    return 1;
  }
  svm_get_string(vm, 2, &key);
  svm_get_string(vm, 3, &language);
  const char *fallback = nullptr;
  int64_t object = 0;
  // Unlike native_loc there is no case option, so a bool here raises an error.
  for (int64_t i = 4; i <= svm_get_top(vm); i++)
  {
    const uint32_t type = svm_get_type(vm, i);
    if (type == SDTYPE_NULL)
      continue;
    if (type == SDTYPE_STRING)
      svm_get_string(vm, i, &fallback);
    else if (is_param_object(type))
      object = i;
    else
      return raise_unexpected(vm, i, type, key);
  }
  const char *text = get_localized_text_for_lang(key, language);
  if (!text)
    text = fallback ? fallback : key;
  const std::string out = apply_loc_params(vm, text, object);
  svm_push_string(vm, out.data(), int64_t(out.size()));
  return 1;
}

// The rule function is a template argument, which gives each language its own plain function
// pointer to bind. The argument mask admits only a string at 2, so the read is not checked.
template <std::string (*Mark)(const std::string &)> int64_t native_mark(SDVM *vm)
{
  const char *text = nullptr;
  int64_t length = 0;
  svm_get_string_with_length(vm, 2, &text, &length);
  const std::string out = Mark(std::string(text, size_t(length)));
  svm_push_string(vm, out.data(), int64_t(out.size()));
  return 1;
}

int64_t native_does_loc_text_exist(SDVM *vm)
{
  const char *key = nullptr;
  svm_get_string(vm, 2, &key);
  svm_push_bool(vm, key && *key && does_localized_text_exist(key, false) ? 1 : 0);
  return 1;
}

const char *current_language()
{
  return getCurrentLanguage();
}
const char *force_language()
{
  return getForceLanguage();
}
void language_to_settings(const char *language)
{
  setLanguageToSettings(language);
}
void load_from_file(const char *fileName, const char *language)
{
  load_localization_file(fileName, language);
}
// An empty name gives -1 without a lookup. The first character is read directly, so the pointer
// must not be null.
int32_t lang_id(const char *language)
{
  return *language ? getLangId(language) : -1;
}

int64_t native_init_localization(SDVM *vm)
{
  DataBlock *settings = bindmarlet::get_datablock(vm, 2);
  if (!settings)
  {
    Sdbind::raise_wrong_argument_type(vm, 2, "DataBlock");
    return -1;
  }
  const char *language = nullptr;
  if (svm_get_top(vm) >= 3)
    svm_get_string(vm, 3, &language);
  // The settings are checked before this point, so a wrong argument leaves the loaded texts alone.
  // Once past it the old texts are gone, and nothing here restores them if the start fails.
  shutdown_localization();
  if (!startup_localization_full(*settings, language))
    return svm_raise_error(vm, "Failed to init localization - see log for details");
  return 0;
}
} // namespace

std::string bindmarlet::insert_cn_line_breaks(const std::string &text)
{
  return mark_breaks(text, cn_break);
}

std::string bindmarlet::insert_jp_line_breaks(const std::string &text)
{
  return mark_breaks(text, jp_break);
}

// Argument counts include the environment: 2 is exactly one script argument, -2 at least one. The
// "s|o" masks admit more than strings, which is why both lookups test the type of their key.
void bindmarlet::bind_orvan_localize(SdModules *modules)
{
  SDVM *vm = modules->getVM();
  Sdbind::TableObject exports(vm);
  // The first five are pure: their result depends on their arguments and the tables only.
  exports.bindNativeClosure("loc", native_loc, -2, ".s|o", nullptr, nullptr, 0, false);
  exports.bindNativeClosure("getLocTextForLang", native_loc_for_lang, -3, ".ss|o", nullptr, nullptr, 0, false);
  exports.bindNativeClosure("processHypenationsCN", native_mark<insert_cn_line_breaks>, 2, ".s", nullptr, nullptr, 0, false);
  exports.bindNativeClosure("processHypenationsJP", native_mark<insert_jp_line_breaks>, 2, ".s", nullptr, nullptr, 0, false);
  exports.bindNativeClosure("doesLocTextExist", native_does_loc_text_exist, 2, ".s", nullptr, nullptr, 0, false);
  Sdbind::bind_function(exports, "getCurrentLanguage", current_language, 1);
  Sdbind::bind_function(exports, "getForceLanguage", force_language, 1);
  Sdbind::bind_function(exports, "setLanguageToSettings", language_to_settings, 2);
  Sdbind::bind_function(exports, "loadLocalizationFromFile", load_from_file, 3);
  Sdbind::bind_function(exports, "getLangId", lang_id, 2);
  exports.bindNativeClosure("initLocalization", native_init_localization, -2, ".xs", nullptr);
  // Handed over last, when the table holds all its functions.
  modules->addNativeModule("orvan.localize", exports);
}
