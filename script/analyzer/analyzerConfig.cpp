/*
 * Parses configuration text into an ordered list of entries and feeds the recognised ones into
 * process-wide analyzer settings. loadFromFile reads a file and hands its text to loadFromString,
 * whose include lines create a nested reader through includeFile; that reader's entries are
 * spliced in where the include stood. Nested readers share one LoadState, which is how cycles and
 * the file count are noticed across levels. Call reset_analyzer_settings before applying a
 * configuration, because applying appends to the lists and does not replace them.
 */
#include "script/analyzer/analyzerConfig.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>

// What one top-level load shares with the readers of its includes: the files being read
// (the include chain, by canonical path) and how many files it opened.
struct KeyValueFile::LoadState
{
  // A file is on the chain only while it is being parsed, so including the same file twice in a
  // row is no cycle.
  std::vector<std::string> chain;
  // Never lowered during a load: it counts files opened in total, not files open at once.
  int filesOpened = 0;
};

namespace
{
bool is_visible(unsigned char c)
{
  // Blanks, control bytes and bytes above 127 are not visible, so they end a key and separate
  // words. The unsigned parameter keeps bytes above 127 from comparing as negative numbers.
  return c >= 33 && c <= 127;
}

bool is_line_end(char c)
{
  // The zero byte counts as a line end so that a last line without a newline is still finished.
  return c == '\n' || c == '\r' || c == 0;
}

std::string trim_blanks(const std::string &text)
{
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool starts_with(const std::string &text, const char *prefix)
{
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// The backslash at text[at] joins the next line when only blanks (and a comment that a
// tab or space precedes) follow it up to a line feed; the line feed's index, or npos.
size_t continuation_end(const char *text, size_t at)
{
  size_t i = at + 1;
  bool comment = false;
  for (; text[i]; i++)
  {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n')
      return i;
    if (comment)
      continue;
    if (c == ';' && (text[i - 1] == ' ' || text[i - 1] == '\t'))
      comment = true;
    else if (is_visible(c))
      return std::string::npos;
  }
  return std::string::npos;
}

std::string canonical_name(const std::string &path)
{
  std::error_code ec;
  // Makes "self.cfg" and "./self.cfg" compare equal in the include chain. It also accepts paths
  // that do not exist; on an error the given spelling is used.
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}
} // namespace

KeyValueFile::KeyValueFile(ErrorCallback callback) : onError(std::move(callback)) {}

KeyValueFile::KeyValueFile(ErrorCallback callback, int d, std::shared_ptr<LoadState> state)
    : onError(std::move(callback)), depth(d), load(std::move(state))
{
}

void KeyValueFile::error(const std::string &message) const
{
  if (onError)
    onError(message);
}

void KeyValueFile::reportError(const char *message, const char *key) const
{
  error(std::string("ERROR: ") + message + ", at file '" + name + "', key '" + (key ? key : "") + "'\n");
}

bool KeyValueFile::loadFromFile(const char *path)
{
  if (!path)
    return false;
  // A nested reader already holds its parent's state; a top-level call makes a new one, so its
  // file count starts at zero.
  std::shared_ptr<LoadState> state = load ? load : std::make_shared<LoadState>();
  std::string text;
  FILE *file = fopen(path, "rb");
  bool ok = file != nullptr;
  if (file)
  {
    char buffer[16384];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
      text.append(buffer, n);
    // A read that breaks off part way is treated like a failed open, so a truncated text is never
    // parsed.
    ok = !ferror(file);
    fclose(file);
  }
  if (!ok)
  {
    error(std::string("ERROR: Cannot open file '") + path + "'\n");
    return false;
  }
  state->filesOpened++;
  state->chain.push_back(canonical_name(path));
  std::shared_ptr<LoadState> previous = load;
  // includeFile reads the state through this member. The old value goes back afterwards, which for
  // a top-level reader is null, so its next load starts afresh.
  load = state;
  bool result = loadFromString(text.c_str(), path);
  load = previous;
  state->chain.pop_back();
  return result;
}

bool KeyValueFile::includeFile(const std::string &value)
{
  std::string path;
  // Includes are relative to the folder of the including file. Without a slash in the name, the
  // path is the bare value.
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos)
    path = name.substr(0, slash + 1);
  path += value;
  // A file already being read would include itself again until the depth limit, so it
  // fails at once with the same message; so does a load that opened too many files.
  bool cycle = load && std::find(load->chain.begin(), load->chain.end(), canonical_name(path)) != load->chain.end();
  bool tooMany = load && load->filesOpened >= MAX_FILES_PER_LOAD;
  // The top file has depth 0 and a file at depth 15 may still include, so files at depths 0 to 16
  // can load; an include line in the one at depth 16 fails.
  if (depth > MAX_INCLUDE_DEPTH || cycle || tooMany)
  {
    error("ERROR: Maximum include depth exceeded on file '" + value + "'\n");
    return false;
  }
  KeyValueFile included(onError, depth + 1, load ? load : std::make_shared<LoadState>());
  if (!included.loadFromFile(path.c_str()))
    return false;
  // Reached only when the included file had no error, so a failing include adds none of its
  // entries, not even the good ones. The position matters because getBool takes the first match.
  items.insert(items.end(), included.items.begin(), included.items.end());
  return true;
}

bool KeyValueFile::loadFromString(const char *text, const char *fileName)
{
  if (!text)
    return false;
  // Entries of an earlier load are not cleared; a second load on the same object appends to them.
  name = fileName ? fileName : "";
  bool ok = true;
  size_t i = 0;
  if (strncmp(text, "\xEF\xBB\xBF", 3) == 0)
    i = 3;
  int line = 1;
  auto at = [&](int n) { return "' line " + std::to_string(n) + "\n"; };

  std::string key, value;
  bool keyEnded = false, sawEquals = false, include = false, comment = false;
  auto endLine = [&]()
  {
    // A line whose key is empty, such as a blank or comment line, is dropped without an error.
    std::string k = trim_blanks(key), v = trim_blanks(value);
    if (!k.empty())
    {
      if (include)
      {
        if (name.empty())
        {
          error("ERROR: File name must be passed to loadFromString() when you are using 'include'. At file '" + name + at(line));
          ok = false;
        }
        else if (!includeFile(v))
          ok = false;
      }
      else if (!sawEquals)
      {
        error("ERROR: Expected '=' at file '" + name + at(line));
        ok = false;
      }
      else if (v.empty())
      {
        error("ERROR: Expected value after '=' at file '" + name + at(line));
        ok = false;
      }
      else
        items.push_back({k, v});
    }
    key.clear();
    value.clear();
    keyEnded = sawEquals = include = comment = false;
  };

  for (;; i++)
  {
    char c = text[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\')
    {
      if (text[i + 1] == 0)
        return ok; // the unfinished last line is dropped
      size_t lf = continuation_end(text, i);
      if (lf != std::string::npos)
      {
        // Reported, but ok stays true. The comment flag is not reset either, so the joined line is
        // part of the comment too.
        if (comment)
          error("ERROR: Line concatenation inside comment. At file '" + name + at(line));
        // Raised before the next check, so that message names the joined line while the one above
        // names the line with the backslash.
        line++;
        char next = text[lf + 1];
        if (is_visible(static_cast<unsigned char>(next)) && next != ';')
          error("ERROR: The next line after the line concatenation symbol '\\' must be started with space. At file '" + name +
                at(line));
        // The loop's i++ then steps past the line feed. Key and value are kept, so "a \", a line
        // feed and "  b" give "a   b".
        i = lf;
        continue;
      }
    }
    if (is_line_end(c))
    {
      endLine();
      if (c == 0)
        return ok;
      // Only a line feed counts. In CR LF the CR finishes the line and the LF then finishes an
      // empty one, so the pair counts once.
      if (c == '\n')
        line++;
      continue;
    }
    if (comment)
      continue;
    if (c == ';' && (i == 0 || text[i - 1] == '\t' || text[i - 1] == '\n' || text[i - 1] == ' '))
    {
      comment = true;
      continue;
    }
    if (!keyEnded)
    {
      // Skips whatever precedes the key, including a leading '=': "= word" becomes the key "word"
      // and then lacks its '='.
      if (key.empty() && (!is_visible(u) || c == '='))
        continue;
      if (is_visible(u) && c != '=')
      {
        key += c;
        continue;
      }
      keyEnded = true;
      // Decided when a character ends the key. A bare "include" ends with its line and never gets
      // here, so it is reported as missing '='.
      include = key == "include";
      if (c == '=')
        sawEquals = true;
      continue;
    }
    // Between key and '=' text is dropped, so "a junk = b" gives a=b; for an include it is the
    // file name.
    if (!sawEquals)
    {
      if (c == '=')
        sawEquals = true;
      else if (include)
        value += c;
      continue;
    }
    // Ordinary values lose tabs and bytes above 127, so a tab between two words joins them: "a",
    // tab, "b" becomes "ab". Include paths keep such bytes.
    if (include || (u >= 32 && u <= 127))
      value += c;
  }
}

bool KeyValueFile::getBool(const char *key, bool defaultValue) const
{
  if (!key)
    return defaultValue;
  for (const Entry &e : items)
  {
    if (e.key != key)
      continue;
    if (e.value.empty())
      reportError("Value is empty", key);
    // "1" must match exactly, while the words match as prefixes: "yesterday" is true and "10" is
    // invalid.
    if (e.value == "1" || starts_with(e.value, "yes") || starts_with(e.value, "true"))
      return true;
    if (e.value == "0" || starts_with(e.value, "no") || starts_with(e.value, "false"))
      return false;
    reportError("Invalid boolean value, expected yes,true,1 or no,false,0", key);
    return false;
  }
  return defaultValue;
}

std::vector<std::string> KeyValueFile::getValuesList(const char *key) const
{
  std::vector<std::string> words;
  if (!key)
    return words;
  for (const Entry &e : items)
  {
    if (e.key != key)
      continue;
    std::string word;
    for (char c : e.value)
    {
      // A moved-from string has an unspecified value, so word is cleared before it collects again.
      if (is_visible(static_cast<unsigned char>(c)))
        word += c;
      else if (!word.empty())
        words.push_back(std::move(word)), word.clear();
    }
    if (!word.empty())
      words.push_back(std::move(word));
  }
  return words;
}

AnalyzerSettings &analyzer_settings()
{
  // Built on the first call and then kept, so references to it stay valid while its contents are
  // replaced.
  static AnalyzerSettings settings;
  return settings;
}

namespace SDCompilation
{
void reset_analyzer_settings()
{
  AnalyzerSettings &s = analyzer_settings();
  s.forbiddenFunctions.clear();
  s.canReturnNull = {"indexof", "findindex", "findvalue", "require_optional"};
  s.callsLambdaInPlace = {"findvalue", "findindex", "__update", "filter",  "map", "reduce",
                          "each",      "sort",      "assert",   "persist", "join"};
  s.resultMustBeUtilized = {"__merge",  "indexof",   "findindex", "findvalue", "len",     "reduce",
                            "tostring", "tointeger", "tofloat",   "slice",     "tolower", "toupper"};
  s.canReturnString = {"subst", "concat", "tostring", "toupper", "tolower", "slice", "trim", "join", "format", "replace"};
  s.shouldReturnBoolPrefix = {"has", "Has", "have", "Have", "should", "Should",   "need",  "Need",       "is",
                              "Is",  "was", "Was",  "will", "Will",   "contains", "match", "startswith", "endswith"};
  s.shouldReturnSomethingPrefix = {"get", "Get"};
  s.forbiddenParentDir = {"require", "require_optional"};
  s.modifiesObject = {"extend", "append",  "__update", "insert",    "apply",  "clear",
                      "sort",   "reverse", "resize",   "rawdelete", "rawset", "remove"};
  s.mustBeCalledFromRoot = {"keepref"};
  // This list and boolLambdaFunctions have no configuration key below; they change only here or by
  // direct assignment.
  s.formatFunctionNameFragments = {"prn", "print", "form", "fmt", "log", "dbg", "assert"};
  s.boolLambdaFunctions = {"findvalue", "findindex", "filter"};
}

bool load_analyzer_config(const char *path)
{
  // Has no error callback, so messages are dropped and the caller learns only that the load
  // failed.
  KeyValueFile file;
  if (!file.loadFromFile(path))
    return false;
  apply_analyzer_config(file);
  return true;
}

bool apply_analyzer_config(const KeyValueFile &file)
{
  AnalyzerSettings &s = analyzer_settings();
  s.reportMissingModules = file.getBool("report_missing_modules", false);
  // The table holds pointers into the shared settings, so the loop below appends to the real
  // lists. Duplicates are kept, and applying a file twice adds its words twice.
  const std::pair<const char *, std::vector<std::string> *> lists[] = {
      {"forbidden_function", &s.forbiddenFunctions},
      {"function_can_return_null", &s.canReturnNull},
      {"function_calls_lambda_inplace", &s.callsLambdaInPlace},
      {"function_result_must_be_utilized", &s.resultMustBeUtilized},
      {"function_can_return_string", &s.canReturnString},
      {"function_should_return_bool_prefix", &s.shouldReturnBoolPrefix},
      {"function_should_return_something_prefix", &s.shouldReturnSomethingPrefix},
      {"function_forbidden_parent_dir", &s.forbiddenParentDir},
      {"function_modifies_object", &s.modifiesObject},
      {"function_must_be_called_from_root", &s.mustBeCalledFromRoot},
  };
  for (const auto &[key, list] : lists)
    for (std::string &word : file.getValuesList(key))
      list->push_back(std::move(word));
  return true;
}

bool list_has(const std::vector<std::string> &list, const char *name)
{
  return name && std::find(list.begin(), list.end(), name) != list.end();
}

bool has_listed_prefix(const std::vector<std::string> &list, const char *name)
{
  if (!name)
    return false;
  for (const std::string &prefix : list)
  {
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
      continue;
    // In range because the whole prefix matched; at worst this is the terminating zero. For prefix
    // "is", "isReady" passes and "island" does not, and the loop goes on since a longer prefix may
    // still match.
    char next = name[prefix.size()];
    if (next == 0 || next == '_' || (next >= 'A' && next <= 'Z'))
      return true;
  }
  return false;
}
} // namespace SDCompilation
