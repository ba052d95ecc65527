/*
 * Reads configuration text into a KeConfig: keys that each hold a set of values, at the top level
 * and in named sections, taken from files, strings or command-line arguments. KeConfigParser walks
 * a buffer one character at a time; a section body or an included file gets a parser of its own,
 * which writes into the same maps by reference. Lines starting with "#" or ";" are gathered whole
 * and handed to directive(), whose conditionals test the keys stored so far in the current map, so
 * order in the text matters. A failure returns false up through the parsers and leaves its message
 * in lastError. The getters answer a missing key with a shared empty object or the caller's
 * default.
 */
#include "updater/core/keConfig.h"

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"

namespace
{
using KeyMap = KeConfig::KeyMap;
using SectionMap = std::map<std::string, KeyMap, std::less<>>;

// Included files nest at most this deep; a file that includes itself, directly or
// through others, fails at once instead of recursing until the stack runs out.
constexpr size_t MAX_INCLUDE_DEPTH = 16;

// A zero byte counts as blank, so it is skipped between items and trimmed from the end of a value.
bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}
// Either character ends a line. In "\r\n" the "\r" does so, and the "\n" is then skipped as a
// blank between items.
bool is_line_break(char c)
{
  return c == '\r' || c == '\n';
}
bool is_alnum(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// A key may hold a comma but no dot; a section name, below, a dot but no comma. Other bytes in
// either, non-ASCII letters included, fail the parse.
bool is_key_char(char c)
{
  return is_alnum(c) || c == '_' || c == ',' || c == '-';
}
bool is_section_char(char c)
{
  return is_alnum(c) || c == '_' || c == '.' || c == '-';
}

// The attribute lets the compiler check the arguments of a call against its format string.
std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  // The text is formatted twice, first to measure and then to write. The first pass uses up its
  // va_list, so the second needs a copy made beforehand.
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (n > 0)
  {
    // The size passed below is one larger than the string: the terminator lands on the zero that
    // std::string already keeps after its last character.
    text.resize(size_t(n));
    vsnprintf(text.data(), size_t(n) + 1, format, again);
  }
  va_end(again);
  return text;
}

std::string_view trim_trailing_blanks(std::string_view v)
{
  while (!v.empty() && is_blank(v.back()))
    v.remove_suffix(1);
  return v;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
  {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = char(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

// The files being parsed, outermost first, by resolved path: an include of one of
// them is a cycle.
using IncludeChain = std::vector<std::string>;

// Empty when the path cannot be resolved, for instance because the file does not exist. realpath()
// allocates the text when given no buffer, hence the free().
std::string resolved_path(const KePath &path)
{
  char *real = realpath(path.c_str(), nullptr);
  if (!real)
    return {};
  std::string text(real);
  free(real);
  return text;
}

// The state of one parse of one buffer: the whole text, a section body, or an
// included file.
class KeConfigParser
{
public:
  KeConfigParser(std::string &error, KeyMap &keys, SectionMap &sections, const KePath &baseFolder, IncludeChain &chain)
      : error(error), keys(keys), sections(sections), baseFolder(baseFolder), chain(chain)
  {
  }

  // Parses from `pos`; in section mode a "[" outside a comment line ends the parse
  // there as if the text ended. `pos` is left where the parse stopped.
  bool parse(std::string_view text, size_t &pos, bool sectionMode);

private:
  // These numbers appear in error messages, so renumbering changes what users see: "a!b" fails
  // with "Unexpected character ! in state 2".
  enum State
  {
    LINE = 0,      // in a comment or directive line
    BETWEEN = 1,   // between items
    KEY = 2,       // in a key
    AFTER_KEY = 3, // after a key, before "="
    AFTER_EQ = 4,  // after "=", before the value
    VALUE = 5,     // in a value
    SECTION = 6,   // after "["
    NAME = 7,      // in a section name
  };
  // One value rather than a stack, so conditional blocks do not nest. With only b defined, "#ifdef
  // a", "#elif b", "#else" goes through NOT_YET, TAKING and ALREADY_TAKEN.
  enum Conditional
  {
    NO_BLOCK = 0,     // outside any conditional
    TAKING = 1,       // in the branch being taken
    NOT_YET = 2,      // skipping, no branch taken yet
    ALREADY_TAKEN = 3 // skipping, a branch was taken
  };

  // The references belong to the caller and must outlive the parser; only the state, the
  // conditional and the pending key are its own.
  std::string &error;
  KeyMap &keys; // the current key map: the top level or a section
  SectionMap &sections;
  const KePath &baseFolder;
  IncludeChain &chain;
  int state = BETWEEN;
  int cond = NO_BLOCK;
  std::string key;

  bool fail(std::string text)
  {
    error = std::move(text);
    return false;
  }
  // Skipped branches are still scanned, so their syntax must be valid and their conditionals are
  // followed, but key lines there store nothing.
  bool storing() const { return cond == NO_BLOCK || cond == TAKING; }
  // Looks in the current map alone: inside a section, a top-level key does not count. The value
  // plays no part.
  bool defined(std::string_view name) const { return keys.find(name) != keys.end(); }
  void storeValue(std::string_view value);
  bool directive(std::string_view line);
  static std::vector<std::string_view> splitWords(std::string_view line);
  bool include(std::string_view argument);
  bool openSection(std::string_view text, std::string_view name, size_t &pos);
};

// For "a = 1\n": "a" enters KEY, the blank copies it to `key`, "=" leads to AFTER_EQ, "1" sets
// valueStart to 4, and the line break stores characters 4 up to 5, "1".
bool KeConfigParser::parse(std::string_view text, size_t &pos, bool sectionMode)
{
  size_t lineStart = 0, keyStart = 0, valueStart = 0, nameStart = 0, nameEnd = 0;
  bool nameEnded = false;
  size_t i = pos;
  for (; i < text.size(); ++i)
  {
    const char c = text[i];
    // Leaves the loop, not a switch case, with `i` on the "[" so that the outer parser reads it
    // again as the next section's start.
    if (sectionMode && c == '[' && state != LINE)
      break;
    bool unexpected = false;
    switch (state)
    {
    case BETWEEN:
      if (is_blank(c))
        break;
      if (c == '#' || c == ';')
      {
        lineStart = i;
        state = LINE;
      }
      else if (c == '[')
        state = SECTION;
      else if (is_key_char(c))
      {
        keyStart = i;
        state = KEY;
      }
      else
        unexpected = true;
      break;
    case KEY:
      if (is_key_char(c))
        break;
      if (is_blank(c) || c == '=')
      {
        key.assign(text.substr(keyStart, i - keyStart));
        state = c == '=' ? AFTER_EQ : AFTER_KEY;
      }
      else
        unexpected = true;
      break;
    case AFTER_KEY:
      if (c == '=')
        state = AFTER_EQ;
      else if (!is_blank(c))
        unexpected = true;
      break;
    // Line breaks are blanks too, so the value may begin on a later line than its "=".
    case AFTER_EQ:
      if (!is_blank(c))
      {
        valueStart = i;
        state = VALUE;
      }
      break;
    // The value runs to the line break: "#", ";" and "=" inside it are ordinary characters.
    case VALUE:
      if (is_line_break(c))
      {
        storeValue(text.substr(valueStart, i - valueStart));
        state = BETWEEN;
      }
      break;
    case LINE:
      if (is_line_break(c))
      {
        if (!directive(text.substr(lineStart, i - lineStart)))
          return false;
        state = BETWEEN;
      }
      break;
    case SECTION:
      if (is_section_char(c))
      {
        nameStart = i;
        nameEnded = false;
        state = NAME;
      }
      else if (!is_blank(c))
        unexpected = true;
      break;
    case NAME:
      if (is_section_char(c) && !nameEnded)
        break;
      if (is_blank(c) || c == ']')
      {
        if (!nameEnded)
        {
          nameEnd = i;
          nameEnded = true;
        }
        if (c == ']')
        {
          // The body moves `next` to where it stopped. In "[a]x=1\n[b]" it starts at 3 and stops
          // at 7; `i` becomes 6, and the loop's increment lands on the second "[".
          size_t next = i + 1;
          if (!openSection(text, text.substr(nameStart, nameEnd - nameStart), next))
            return false;
          i = next - 1; // the "[" that ended the section, or the end
          state = BETWEEN;
        }
      }
      else
        unexpected = true;
      break;
    }
    if (unexpected)
      return fail(format_text("Unexpected character %c in state %d", c, state));
  }
  pos = i;

  // The end of the text closes an open line or value as a line break would. An unfinished key or
  // section header is an error.
  switch (state)
  {
  case LINE:
    if (!directive(text.substr(lineStart, i - lineStart)))
      return false;
    break;
  // "a=" at the end stores one empty value, so the key exists for #ifdef.
  case AFTER_EQ: storeValue({}); break;
  case VALUE: storeValue(text.substr(valueStart, i - valueStart)); break;
  case BETWEEN: break;
  default: return fail(format_text("Unexpected EOF in state %d", state));
  }
  // Each parser checks its own blocks, so a conditional opened in a section or an included file
  // must be closed there.
  if (cond != NO_BLOCK)
    return fail("Closing #endif lost");
  return true;
}

// Adds to the key's set instead of replacing it: "a=1" followed by "a=2" leaves both values.
void KeConfigParser::storeValue(std::string_view value)
{
  if (!storing())
    return;
  keys[key].emplace(trim_trailing_blanks(value));
}

// A section named again continues its earlier key map. An include inside the body can add sections
// while the body still refers to this one, which works because inserting into a std::map keeps
// references to its elements valid.
bool KeConfigParser::openSection(std::string_view text, std::string_view name, size_t &pos)
{
  auto it = sections.find(name);
  if (it == sections.end())
    it = sections.emplace(std::string(name), KeyMap()).first;
  KeConfigParser body(error, it->second, sections, baseFolder, chain);
  return body.parse(text, pos, true);
}

// The words are views into `line`. Quotes mean nothing here, so an argument ends at its first
// space or tab.
std::vector<std::string_view> KeConfigParser::splitWords(std::string_view line)
{
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size())
  {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

// False means an error, never "not a directive". The "#" must touch its word: "# ifdef a" is a
// comment. Words after the argument are ignored.
bool KeConfigParser::directive(std::string_view line)
{
  const std::vector<std::string_view> words = splitWords(line);
  if (words.empty())
    return true;
  const std::string_view word = words[0];
  const bool hasArg = words.size() > 1;
  const std::string_view arg = hasArg ? words[1] : std::string_view();

  // In a skipped branch the file is not even opened, so it may be missing.
  if (word == "#include" && hasArg)
    return storing() ? include(arg) : true;
  if (word == "#undef" && hasArg)
  {
    if (storing())
    {
      auto it = keys.find(arg);
      if (it != keys.end())
        keys.erase(it);
    }
    return true;
  }
  if (word == "#ifdef" && hasArg)
  {
    if (cond != NO_BLOCK)
      return fail("Unexpected #ifdef before closing #endif");
    cond = defined(arg) ? TAKING : NOT_YET;
    return true;
  }
  if (word == "#ifndef" && hasArg)
  {
    if (cond != NO_BLOCK)
      return fail("Unexpected #ifndef before closing #endif");
    cond = defined(arg) ? NOT_YET : TAKING;
    return true;
  }
  if (word == "#elif" && hasArg)
  {
    if (cond == NO_BLOCK)
      return fail("Unexpected #elif");
    // Only a block that has taken no branch yet may take this one; otherwise a second true
    // condition would store its keys as well.
    if (cond == NOT_YET)
      cond = defined(arg) ? TAKING : NOT_YET;
    else
      cond = ALREADY_TAKEN;
    return true;
  }
  if (word == "#else")
  {
    if (cond == NO_BLOCK)
      return fail("Unexpected #else");
    cond = cond == NOT_YET ? TAKING : ALREADY_TAKEN;
    return true;
  }
  if (word == "#endif")
  {
    if (cond == NO_BLOCK)
      return fail("Unexpected #endif");
    cond = NO_BLOCK;
    return true;
  }
  return true; // a comment, an unknown directive, a directive without its argument
}

bool KeConfigParser::include(std::string_view argument)
{
  std::string_view name = argument;
  // Strips one matching pair of quotes. The size test keeps a lone quote from matching itself,
  // which would make size() - 2 wrap around.
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
    name = name.substr(1, name.size() - 2);
  if (name.empty())
    return fail("Empty file name to include");

  const KePath path(baseFolder, std::string(name));
  const std::string real = resolved_path(path);
  // Unresolved paths are all empty, so they must not be taken for the same file.
  for (const std::string &open : chain)
    if (!real.empty() && open == real)
      return fail(format_text("Config file %s includes itself", path.c_str()));
  // The chain includes the file being loaded, so 15 levels of includes fit below a loaded file and
  // 16 below parsed text.
  if (chain.size() >= MAX_INCLUDE_DEPTH)
    return fail(format_text("Config file %s is included more than %zu levels deep", path.c_str(), MAX_INCLUDE_DEPTH));

  std::vector<uint8_t> bytes;
  if (!ke_read_file(path, bytes))
    return fail(format_text("Couldn't include config file %s", path.c_str()));

  // Kept apart so that the outer message can quote it, as in "Couldn't parse included config file
  // x: Closing #endif lost".
  std::string nestedError;
  // Includes inside that file are taken from its own folder. The parser holds a reference, so the
  // path needs a name that lives through the parse.
  const KePath folder = path.parent();
  KeConfigParser nested(nestedError, keys, sections, folder, chain);
  // On the chain only while it is being read: including a file twice in a row is allowed,
  // including it from within itself is not.
  chain.push_back(real);
  size_t pos = 0;
  const bool ok = nested.parse(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), pos, false);
  chain.pop_back();
  if (!ok)
    return fail(format_text("Couldn't parse included config file %s: %s", path.c_str(), nestedError.c_str()));
  return true;
}

bool parse_text(KeConfig &config, std::string_view text, const KePath &baseFolder, IncludeChain &chain)
{
  if (text.empty())
    return true;
  KeConfigParser parser(config.lastError, config.keys, config.sections, baseFolder, chain);
  size_t pos = 0;
  return parser.parse(text, pos, false);
}

// The keys are cleared (when asked) only once the file could be read.
bool load_file(KeConfig &config, const KePath &path, bool clearKeys)
{
  std::vector<uint8_t> bytes;
  if (!ke_read_file(path, bytes))
  {
    config.lastError = format_text("Couldn't read file %s", path.c_str());
    return false;
  }
  if (clearKeys)
    config.keys.clear();
  IncludeChain chain{resolved_path(path)};
  return parse_text(config, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), path.parent(), chain);
}

// Shared answers for missing keys and sections, kept for the whole process.
const std::string &empty_string()
{
  // Never deleted, so references handed out stay valid even while static objects are destroyed at
  // exit.
  static const std::string *s = new std::string;
  return *s;
}

const KeyMap &empty_key_map()
{
  static const KeyMap *m = new KeyMap;
  return *m;
}

const KeConfig::ValueSet &empty_value_set()
{
  static const KeConfig::ValueSet *s = new KeConfig::ValueSet;
  return *s;
}

const char *const ONE = "1";
} // namespace

bool KeConfig::load(const KePath &path)
{
  // An unreadable file leaves the old keys in place; a syntax error leaves those stored before it.
  return load_file(*this, path, true);
}

bool KeConfig::loadWithDefines(const KePath &path, const std::set<std::string> &defines)
{
  // The defines go in before the file is read so that its #ifdef lines see them; load_file() is
  // therefore told not to clear.
  keys.clear();
  for (const std::string &name : defines)
    keys[name].insert(ONE);
  return load_file(*this, path, false);
}

bool KeConfig::parse(std::string_view text, const KePath &baseFolder, bool clearFirst)
{
  if (clearFirst)
    keys.clear();
  IncludeChain chain;
  return parse_text(*this, text, baseFolder, chain);
}

bool KeConfig::parse(std::string_view text, bool clearFirst)
{
  return parse(text, KePath(), clearFirst);
}

// An option waits for the next argument: "-v --out x" gives v=1 and out=x. A value cannot start
// with "-", since that opens a new option. A stray argument stops the reading, and the keys before
// it stay.
bool KeConfig::parseArgs(const char *const *argv, int count, int first)
{
  std::string open;
  bool isOpen = false;
  for (int i = first; i < count; ++i)
  {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (arg.starts_with('-'))
    {
      if (isOpen)
        keys[open].insert(ONE);
      open.assign(arg.substr(arg.starts_with("--") ? 2 : 1));
      isOpen = true;
    }
    else if (isOpen)
    {
      keys[open].emplace(arg);
      isOpen = false;
    }
    else
    {
      ke_log("Unexpected parameter %s", std::string(arg).c_str());
      return false;
    }
  }
  if (isOpen)
    keys[open].insert(ONE);
  return true;
}

void KeConfig::parseArgsWithSeparator(const char *const *argv, int count, char separator, int first)
{
  for (int i = first; i < count; ++i)
  {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (!arg.starts_with('-'))
    {
      ke_log("Unexpected parameter %s", std::string(arg).c_str());
      continue;
    }
    const std::string_view text = arg.substr(arg.starts_with("--") ? 2 : 1);
    // Splits at the first separator: with "=", "-a=b=c" gives a the value "b=c".
    const size_t sep = text.find(separator);
    if (sep == std::string_view::npos)
      keys[std::string(text)].insert(ONE);
    else
      keys[std::string(text.substr(0, sep))].emplace(text.substr(sep + 1));
  }
}

bool KeConfig::parseArgsWithColons(const char *const *argv, int count, int first)
{
  std::string open;
  bool isOpen = false;
  for (int i = first; i < count; ++i)
  {
    const std::string_view arg = argv[i] ? argv[i] : "";
    // Tested before anything else, so an argument with a colon is a pair of its own and never the
    // value of an open option, which then gets "1".
    const size_t colon = arg.find(':');
    if (colon != std::string_view::npos)
    {
      if (isOpen)
        keys[open].insert(ONE);
      isOpen = false;
      keys[std::string(arg.substr(0, colon))].emplace(arg.substr(colon + 1));
    }
    else if (arg.starts_with('-'))
    {
      if (isOpen)
        keys[open].insert(ONE);
      open.assign(arg.substr(1));
      isOpen = true;
    }
    else if (isOpen)
    {
      keys[open].emplace(arg);
      isOpen = false;
    }
    else
      ke_log("KeConfig: Skipping unexpected parameter '%s'", std::string(arg).c_str());
  }
  if (isOpen)
    keys[open].insert(ONE);
  return true;
}

// With several values, returns the first in the set's order. The reference points into the map and
// lasts until that entry is changed or cleared.
const std::string &KeConfig::getString(std::string_view name) const
{
  auto it = keys.find(name);
  if (it == keys.end() || it->second.empty())
    return empty_string();
  return *it->second.begin();
}

// The default stands in for a key without values; a stored empty value comes back as "", unlike in
// getBool() and getIntOr().
const char *KeConfig::getStringOr(std::string_view name, const char *defaultValue) const
{
  auto it = keys.find(name);
  if (it == keys.end() || it->second.empty())
    return defaultValue;
  return it->second.begin()->c_str();
}

const KeConfig::ValueSet &KeConfig::getValues(std::string_view name) const
{
  auto it = keys.find(name);
  return it == keys.end() ? empty_value_set() : it->second;
}

// The default applies only to missing or empty values. Other text outside the four accepted words
// is false, even when the default is true.
bool KeConfig::getBool(std::string_view name, bool defaultValue) const
{
  const std::string &v = getString(name);
  if (v.empty())
    return defaultValue;
  return v == ONE || equals_ignoring_case(v, "true") || equals_ignoring_case(v, "yes") || equals_ignoring_case(v, "on");
}

int KeConfig::getInt(std::string_view name) const
{
  return getIntOr(name, 0);
}

int KeConfig::getIntOr(std::string_view name, int defaultValue) const
{
  // Reading stops at the first non-digit: "12abc" gives 12, and "abc" gives 0, not the default.
  const std::string &v = getString(name);
  if (v.empty())
    return defaultValue;
  // atoi's reading, held inside the int range instead of overflowing.
  const long n = strtol(v.c_str(), nullptr, 10);
  if (n > INT_MAX)
    return INT_MAX;
  if (n < INT_MIN)
    return INT_MIN;
  return int(n);
}

std::set<std::string> KeConfig::keyNames() const
{
  std::set<std::string> names;
  for (const auto &k : keys)
    names.insert(k.first);
  return names;
}

std::set<std::string> KeConfig::sectionNames() const
{
  std::set<std::string> names;
  for (const auto &s : sections)
    names.insert(s.first);
  return names;
}

const KeConfig::KeyMap &KeConfig::section(std::string_view name) const
{
  auto it = sections.find(name);
  return it == sections.end() ? empty_key_map() : it->second;
}

// Empties both maps, whereas the clearing done by load() and parse() covers only the top-level
// keys.
void KeConfig::clear()
{
  keys.clear();
  sections.clear();
}

void KeConfig::dump() const
{
  dumpKeys(keys);
  for (const auto &s : sections)
  {
    ke_log("[%s]", s.first.c_str());
    dumpKeys(s.second);
  }
}

// One log line per value, so a key with two values appears twice and a key with none not at all.
void KeConfig::dumpKeys(const KeyMap &keys)
{
  for (const auto &k : keys)
    for (const std::string &v : k.second)
      ke_log("%s = %s", k.first.c_str(), v.c_str());
}
