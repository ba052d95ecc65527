// The analyzer's configurable name lists and its one flag (process-wide), and
// KeyValueFile, the reader of the configuration text that extends them: lines of
// "key = value value ...", ';' comments, '\' line continuation and included files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class KeyValueFile
{
public:
  // Receives each whole error message, ending in a newline.
  using ErrorCallback = std::function<void(const std::string &message)>;
  struct Entry
  {
    std::string key;
    std::string value;
  };

  explicit KeyValueFile(ErrorCallback onError = {});

  // False for a null path or a file that cannot be read; otherwise loadFromString's answer.
  bool loadFromFile(const char *path);
  // Parses the text up to its first zero byte; the name is used in messages and as the
  // folder of includes. Entries of good lines are kept even when another line fails.
  bool loadFromString(const char *text, const char *fileName);

  // The first entry's value as a flag; a value that is no flag reports and gives false.
  bool getBool(const char *key, bool defaultValue) const;
  // Every word (run of visible characters) of every entry with the key, in order.
  std::vector<std::string> getValuesList(const char *key) const;
  void reportError(const char *message, const char *key) const;

  const std::vector<Entry> &entries() const { return items; }
  const std::string &fileName() const { return name; }

  // Nested includes below the caller's file; one more nests too deep.
  static constexpr int MAX_INCLUDE_DEPTH = 15;
  // Files one load may open, includes included: a file including another twice per
  // level would otherwise open 2^16 files before the depth limit stops it.
  static constexpr int MAX_FILES_PER_LOAD = 256;

private:
  struct LoadState;
  KeyValueFile(ErrorCallback onError, int depth, std::shared_ptr<LoadState> state);
  bool includeFile(const std::string &value);
  void error(const std::string &message) const;

  ErrorCallback onError;
  std::string name;
  std::vector<Entry> items;
  int depth = 0;
  std::shared_ptr<LoadState> load;
};

struct AnalyzerSettings
{
  bool reportMissingModules = false;
  std::vector<std::string> forbiddenFunctions;
  std::vector<std::string> canReturnNull;
  std::vector<std::string> callsLambdaInPlace;
  std::vector<std::string> resultMustBeUtilized;
  std::vector<std::string> canReturnString;
  std::vector<std::string> shouldReturnBoolPrefix;
  std::vector<std::string> shouldReturnSomethingPrefix;
  std::vector<std::string> forbiddenParentDir;
  std::vector<std::string> modifiesObject;
  std::vector<std::string> mustBeCalledFromRoot;
  std::vector<std::string> formatFunctionNameFragments;
  std::vector<std::string> boolLambdaFunctions;
};

// The settings every check reads; empty until reset_analyzer_settings installs the
// defaults. Only the thread that runs analyses touches them.
AnalyzerSettings &analyzer_settings();

namespace SDCompilation
{
// Every list back to its default (forbidden functions empty); the flag is left alone.
void reset_analyzer_settings();
// Loads the file and, only when it and its includes had no error, applies it.
bool load_analyzer_config(const char *path);
// Sets the flag and appends every configured word to its list; always true.
bool apply_analyzer_config(const KeyValueFile &file);

bool list_has(const std::vector<std::string> &list, const char *name);
// A prefix of the list followed by the end of the name, '_' or an upper-case letter.
bool has_listed_prefix(const std::vector<std::string> &list, const char *name);
} // namespace SDCompilation
