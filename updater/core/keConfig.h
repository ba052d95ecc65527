// The updater library's key-value configuration: every key maps to a sorted set of
// string values, filled from an ini-like text (sections, "#"/";" comments, "#include",
// "#undef", "#ifdef"/"#ifndef"/"#elif"/"#else"/"#endif") or from command-line
// arguments, and read back through typed getters. One thread at a time; no lock.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "updater/core/kePath.h"

class KeConfig
{
public:
  using ValueSet = std::set<std::string>;
  // Transparent order, so names look up as views without a copy.
  using KeyMap = std::map<std::string, ValueSet, std::less<>>;

  KeyMap keys;
  std::map<std::string, KeyMap, std::less<>> sections;
  std::string lastError; // the reason of the last failed load or parse

  KeConfig() = default;
  ~KeConfig() = default;

  // Reads and parses a file, its folder the base of "#include"; the keys are cleared
  // first, the sections never. False with lastError set on failure; what was stored
  // before the failure stays.
  bool load(const KePath &path);
  // The same, with every name of `defines` entered first as a key of value "1".
  bool loadWithDefines(const KePath &path, const std::set<std::string> &defines);
  bool parse(std::string_view text, const KePath &baseFolder, bool clearFirst);
  bool parse(std::string_view text, bool clearFirst);

  // "-key value", "--flag" (value "1"); an argument with no key open stops the parse
  // with "Unexpected parameter %s" logged and false.
  bool parseArgs(const char *const *argv, int count, int first);
  // "-key<sep>value" or "-flag"; arguments without "-" are logged and skipped.
  void parseArgsWithSeparator(const char *const *argv, int count, char separator, int first);
  // "key:value" (the key keeps its dashes), "-key value", "-flag"; always true.
  bool parseArgsWithColons(const char *const *argv, int count, int first);

  // The smallest value of the key; a shared empty string when the key is missing.
  const std::string &getString(std::string_view name) const;
  // The smallest value, or the default when the key is missing (an empty value is kept).
  const char *getStringOr(std::string_view name, const char *defaultValue) const;
  const ValueSet &getValues(std::string_view name) const;
  // "1", "true", "yes", "on" (any case) are true, every other value false; a missing
  // key or an empty value gives the default.
  bool getBool(std::string_view name, bool defaultValue = false) const;
  int getInt(std::string_view name) const;
  int getIntOr(std::string_view name, int defaultValue) const;

  std::set<std::string> keyNames() const;
  std::set<std::string> sectionNames() const;
  const KeyMap &section(std::string_view name) const;

  void clear();
  // Logs every key, then every section under "[name]".
  void dump() const;
  static void dumpKeys(const KeyMap &keys);
};
