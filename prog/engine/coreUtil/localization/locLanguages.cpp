/*
 * Decides which language the program uses and what follows from it, the plural rule and the locale
 * code. A forced language comes first, then the settings' "language", then the system's preferred
 * one; fixed tables turn system codes into names, and names into rules or locales. The forced
 * language and the set of answers already given belong to the process and share one lock. That
 * lock cannot be taken twice by one thread, so no function here may hold it while calling another
 * that takes it.
 */
#include "prog/engine/coreUtil/localization/locLanguages.h"

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/platformInfo.h"
#include "prog/engine/osApiWrappers/uiLanguage.h"
#include "prog/engine/startup/settings/settingsBlocks.h"

#include <string.h>

#include <mutex>
#include <string>
#include <unordered_set>

namespace
{
constexpr const char *FALLBACK_LANGUAGE = "English";
constexpr const char *FALLBACK_LOCALE = "en-US";

struct CodeName
{
  const char *code;
  const char *language;
};
// A language without a row is reached only by forcing it or through the settings: nl gives English
// although LOCALES knows Dutch. Names must match PLURAL_RULES letter for letter; those absent
// there, such as Japanese, get plural_rule_none.
constexpr CodeName SYSTEM_CODES[] = {
    {"ru", "Russian"},    {"en", "English"},    {"ja", "Japanese"}, {"fr", "French"},     {"es", "Spanish"},
    {"it", "Italian"},    {"ko", "Korean"},     {"pl", "Polish"},   {"cs", "Czech"},      {"de", "German"},
    {"ro", "Romanian"},   {"pt", "Portuguese"}, {"tr", "Turkish"},  {"hu", "Hungarian"},  {"be", "Belarusian"},
    {"uk", "Ukrainian"},  {"sr", "Serbian"},    {"zh", "Chinese"},  {"vi", "Vietnamese"}, {"el", "Greek"},
    {"id", "Indonesian"}, {"th", "Thai"},       {"ar", "Arabic"},
};

struct LanguageRule
{
  const char *language;
  PluralFormFn rule;
};
constexpr LanguageRule PLURAL_RULES[] = {
    {"English", plural_rule_one_other},    {"French", plural_rule_one_other},    {"Italian", plural_rule_one_other},
    {"German", plural_rule_one_other},     {"Spanish", plural_rule_one_other},   {"Turkish", plural_rule_one_other},
    {"Portuguese", plural_rule_one_other}, {"Hungarian", plural_rule_one_other}, {"Georgian", plural_rule_one_other},
    {"Greek", plural_rule_one_other},      {"Russian", plural_rule_slavic},      {"Serbian", plural_rule_slavic},
    {"Ukrainian", plural_rule_slavic},     {"Belarusian", plural_rule_slavic},   {"Croatian", plural_rule_slavic},
    {"Polish", plural_rule_polish},        {"Czech", plural_rule_czech},         {"Romanian", plural_rule_romanian},
    {"Arabic", plural_rule_arabic},
};

struct LanguageLocale
{
  const char *language;
  const char *locale;
};
constexpr LanguageLocale LOCALES[] = {
    {"Spanish", "es-ES"},    {"English", "en-US"},    {"German", "de-DE"},    {"French", "fr-FR"},     {"Dutch", "nl-NL"},
    {"Portuguese", "pt-PT"}, {"Chinese", "zh-CN"},    {"TChinese", "zh-SG"},  {"Danish", "da-DK"},     {"Finnish", "fi-FI"},
    {"Italian", "it-IT"},    {"Japanese", "ja-JP"},   {"Norwegian", "no-NO"}, {"Polish", "pl-PL"},     {"Russian", "ru-RU"},
    {"Korean", "ko-KR"},     {"Swedish", "sv-SE"},    {"Turkish", "tr-TR"},   {"HChinese", "zh-CN"},   {"Czech", "cs-CZ"},
    {"Ukrainian", "uk-UA"},  {"Serbian", "sr-RS"},    {"Hungarian", "hu-HU"}, {"Belarusian", "be-BY"}, {"Romanian", "ro-RO"},
    {"Hebrew", "he-IL"},     {"Vietnamese", "vi-VN"}, {"Greek", "el-GR"},     {"Indonesian", "id-ID"}, {"Thai", "th-TH"},
    {"Arabic", "ar-SA"},
};

// Guards forced_language and the answers.
std::mutex language_lock;
std::string forced_language;

// Every answer ever given, kept for the whole process: a caller may hold one answer
// while another call is made (a column fallback asks for the default again).
const char *interned_answer(const std::string &text)
{
  static std::unordered_set<std::string> answers;
  // An equal text is found again rather than added, and the set keeps its elements in place when
  // it grows, so the pointer stays good. The caller must hold language_lock, as the set is shared.
  return answers.insert(text).first->c_str();
}
} // namespace

int plural_rule_one_other(int32_t n)
{
  return n == 1 ? 0 : 1;
}

int plural_rule_slavic(int32_t n)
{
  // Works on the last digits: 21 gives 0, but 111 ends in 11 and gives 2; 104 gives 1, but 12
  // falls in 10..19 and gives 2. A negative n has a negative remainder, so -1 gives 2.
  if (n % 10 == 1 && n % 100 != 11)
    return 0;
  if (n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 10 && n % 100 <= 19))
    return 1;
  return 2;
}

int plural_rule_polish(int32_t n)
{
  // Only 1 itself is singular: 21 gives 2 here, where plural_rule_slavic gives 0.
  if (n == 1)
    return 0;
  if (n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 10 && n % 100 <= 19))
    return 1;
  return 2;
}

int plural_rule_czech(int32_t n)
{
  if (n == 1)
    return 0;
  // No remainder is taken, so 22 gives 2 although 2 gives 1.
  return n >= 2 && n <= 4 ? 1 : 2;
}

int plural_rule_romanian(int32_t n)
{
  if (n == 1)
    return 0;
  // 0 needs its own test because its remainder is outside 1..19. So is that of 100, which gives 2;
  // 101 gives 1 and 120 gives 2.
  if (n == 0 || (n % 100 >= 1 && n % 100 <= 19))
    return 1;
  return 2;
}

int plural_rule_arabic(int32_t n)
{
  if (n >= 0 && n <= 2)
    return n;
  // 100, 101 and 102 leave 0, 1 and 2, which neither test takes, so they reach form 5; 103 gives 3
  // and 111 gives 4.
  if (n % 100 >= 3 && n % 100 <= 10)
    return 3;
  if (n % 100 >= 11 && n % 100 <= 99)
    return 4;
  return 5;
}

int plural_rule_none(int32_t)
{
  return -1;
}

PluralFormFn get_plural_rule(const char *language)
{
  if (language)
    for (const LanguageRule &r : PLURAL_RULES)
      if (strcmp(r.language, language) == 0)
        return r.rule;
  // Never null, so the result can be called at once; a name in another letter case, such as
  // russian, ends here too.
  return plural_rule_none;
}

const char *get_default_lang()
{
  std::lock_guard<std::mutex> guard(language_lock);
  if (!forced_language.empty())
  {
    std::string answer = forced_language;
    bool aliased = false;
    if (const DataBlock *settings = ovs_get_settings())
      if (const DataBlock *aliases = settings->getBlockByName("langAlias"))
        if (const char *alias = aliases->getStr(forced_language.c_str(), nullptr))
        {
          answer = alias;
          // An alias equal to the forced text does not count as one, so its first letter is still
          // raised below. A real alias keeps its spelling: english alone gives English, but
          // aliased to british it gives british.
          aliased = answer != forced_language;
        }
    if (answer.empty())
      return interned_answer(answer);
    if (!aliased && !(answer[0] >= 'A' && answer[0] <= 'Z'))
      answer[0] = char(to_upper_char((unsigned char)answer[0]));
    return interned_answer(answer);
  }
  const char *code = get_system_ui_language();
  for (const CodeName &c : SYSTEM_CODES)
    if (code && strcmp(c.code, code) == 0)
      return c.language;
  return FALLBACK_LANGUAGE;
}

const char *getCurrentLanguage()
{
  if (has_force_language())
    return get_default_lang();
  const char *fallback = get_default_lang();
  const DataBlock *settings = ovs_get_settings();
  if (!settings)
    return fallback;
  const char *language = settings->getStr("language", nullptr);
  if (!language)
    return fallback;
  // Taken only now, because get_default_lang above locks the same mutex; the set of answers needs
  // the lock.
  std::lock_guard<std::mutex> guard(language_lock);
  return interned_answer(language);
}

const char *getForceLanguage()
{
  return has_force_language() ? get_default_lang() : "";
}

void setLanguageToSettings(const char *language)
{
  logdbg("settings language by override: %s", language);
  if (DataBlock *settings = ovs_get_settings())
    settings->setStr("language", language ? language : "");
}

void set_force_language(const char *language)
{
  std::lock_guard<std::mutex> guard(language_lock);
  // Kept as given: the alias and the capital letter are applied on each get_default_lang call, so
  // a later change of langAlias takes effect without forcing again.
  forced_language = language ? language : "";
}

bool has_force_language()
{
  std::lock_guard<std::mutex> guard(language_lock);
  return !forced_language.empty();
}

const char *choose_startup_language(const DataBlock &settings)
{
  const char *language = get_default_lang();
  if (const DataBlock *full = settings.getBlockByName("full_translation"))
  {
    const DataBlock *platform = full->getBlockByName(get_platform_string_id());
    // A block for this platform replaces the general list; the two are not merged.
    const DataBlock *listed = platform ? platform : full;
    // The type is tested before getStr, so only string parameters are read as text. The comparison
    // ignores letter case, and the spelling returned is that of get_default_lang.
    for (uint32_t i = 0; i < listed->paramCount(); i++)
      if (strcmp(listed->getParamName(i), "lang") == 0 && listed->paramType(i) == DataBlock::TYPE_STRING &&
          str_icmp(listed->getStr(i), language) == 0)
        return language;
  }
  return settings.getStr("default_lang", FALLBACK_LANGUAGE);
}

const char *get_locale_by_language(const char *language)
{
  if (language)
    for (const LanguageLocale &l : LOCALES)
      if (str_icmp(l.language, language) == 0)
        return l.locale;
  return FALLBACK_LOCALE;
}

const char *loc_get_current_language()
{
  return getCurrentLanguage();
}
const char *loc_get_force_language()
{
  return getForceLanguage();
}
void loc_set_language_to_settings(const char *language)
{
  setLanguageToSettings(language);
}
