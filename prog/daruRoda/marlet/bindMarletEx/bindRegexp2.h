// The native module "regexp2": a script class over a PCRE pattern in UTF-8 mode with
// "match", "fullmatch", "replace", "multiExtract" and "pattern". The module's export is the
// class itself.
#pragma once

#include "prog/daruRoda/marlet/bindMarletEx/compiledRegExp.h"
#include "script/vm/svmApi.h"

#include <functional>
#include <string_view>

class SdModules;

namespace bindmarlet
{
// The native object behind every "regexp2" instance.
class RegExp : public CompiledRegExp
{
public:
  explicit RegExp(const char *pattern = nullptr) : CompiledRegExp(pattern) {}

  // False for a null text.
  bool match(const char *text);
  bool fullmatch(const char *text);
  // The bound forms: the script string's known length spares measuring it again. The text
  // still ends at its first NUL byte, as in every other method of the class.
  bool match(std::string_view text);
  bool fullmatch(std::string_view text);
  // The text with every match replaced; null when either is null.
  const char *replace(const char *rewrite, const char *text);
  const char *pattern();

  // "multiExtract"(rewrite, text): the rewrite applied to every successive match, as an array
  // of strings; both arguments are converted to strings.
  static int64_t sdMultiExtract(SDVM *vm);
  // The same iteration, each rewritten match handed to the callback (valid during the call).
  void forEachMatch(const char *rewrite, const char *text, const std::function<void(const char *)> &callback);
};

// Registers "regexp2" in the manager's VM.
void bind_regexp2(SdModules &modules);
} // namespace bindmarlet
