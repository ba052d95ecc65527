/*
 * Checks the plural rules, the locale table and the choice of language. The rules are tried on
 * chosen numbers and then compared in bulk with GNU gettext's expressions and Babel's CLDR data:
 * the forms go to a Python script as strings of digits, and its report must match exactly. The
 * language tests share a fixture that clears the locale variables, the settings and the forced
 * language, since all of these belong to the process and would leak from one test into another.
 * Python needs the Babel package here.
 */
#include "prog/engine/coreUtil/localization/locLanguages.h"

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/startup/settings/settingsBlocks.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace
{
// The same names as in the plural rule table; the order counts, because the expected report lists
// its babel lines in it.
const char *const RULE_LANGUAGES[] = {"English",   "French",   "Italian", "German",   "Spanish", "Turkish",   "Portuguese",
                                      "Hungarian", "Georgian", "Greek",   "Russian",  "Serbian", "Ukrainian", "Belarusian",
                                      "Croatian",  "Polish",   "Czech",   "Romanian", "Arabic"};

TEST(PluralRules, PartCases)
{
  struct Case
  {
    const char *language;
    int n;
    // -1 is the answer of plural_rule_none, for an unlisted language and also for russian, as the
    // lookup minds letter case.
    int form;
  } cases[] = {
      {"Russian", 1, 0},   {"Russian", 21, 0},   {"Russian", 101, 0},  {"Russian", 2, 1},   {"Russian", 104, 1},
      {"Russian", 11, 2},  {"Russian", 12, 2},   {"Russian", 22, 1},   {"Russian", 111, 2}, {"Russian", 0, 2},
      {"Russian", -1, 2},  {"Russian", 5, 2},    {"Romanian", 0, 1},   {"Romanian", 1, 0},  {"Romanian", 19, 1},
      {"Romanian", 20, 2}, {"Romanian", 101, 1}, {"Romanian", 120, 2}, {"Arabic", 100, 5},  {"Arabic", 101, 5},
      {"Arabic", 102, 5},  {"Arabic", 2, 2},     {"Arabic", 3, 3},     {"Arabic", 11, 4},   {"French", 0, 1},
      {"French", 1, 0},    {"Czech", 4, 1},      {"Czech", 5, 2},      {"Polish", 22, 1},   {"Polish", 21, 2},
      {"russian", 1, -1},  {"Japanese", 1, -1},  {"Korean", 5, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(get_plural_rule(c.language)(c.n), c.form) << c.language << " " << c.n;
  EXPECT_EQ(get_plural_rule(nullptr), plural_rule_none);
}

// Every rule over n in 0..10^6 and 2^31-1 against GNU gettext's expressions (as Python's
// gettext runs them), and over a sample against CLDR's rules (Babel); the differences are
// exactly the listed ones.
TEST(PluralRules, AgainstGettextAndCldr)
{
  const int32_t LAST = 1000000;
  std::string feed;
  // A std::map runs through its names alphabetically, which fixes the order of the gettext lines
  // in the report: arabic first, slavic last.
  std::map<std::string, PluralFormFn> rules = {{"one_other", plural_rule_one_other}, {"slavic", plural_rule_slavic},
                                               {"polish", plural_rule_polish},       {"czech", plural_rule_czech},
                                               {"romanian", plural_rule_romanian},   {"arabic", plural_rule_arabic}};
  auto forms = [](PluralFormFn rule, const std::vector<int32_t> &ns)
  {
    std::string s;
    s.reserve(ns.size());
    for (int32_t n : ns)
      s.push_back(char('0' + rule(n)));
    return s;
  };
  std::vector<int32_t> all;
  for (int32_t n = 0; n <= LAST; n++)
    all.push_back(n);
  // The script knows each n only by its place in the string, so this list must equal its all_n: 0
  // to 1000000, then 2147483647.
  all.push_back(INT32_MAX);
  for (const auto &[name, rule] : rules)
    feed += "G " + name + " " + forms(rule, all) + "\n";
  std::vector<int32_t> sample;
  // Must match the script's sample in the same way: 0 to 2000, 999990 to 1000010 and the largest
  // value, 2023 numbers in all.
  for (int32_t n = 0; n <= 2000; n++)
    sample.push_back(n);
  for (int32_t n = LAST - 10; n <= LAST + 10; n++)
    sample.push_back(n);
  sample.push_back(INT32_MAX);
  for (const char *language : RULE_LANGUAGES)
    feed += std::string("B ") + language + " " + forms(get_plural_rule(language), sample) + "\n";

  // A G line is compared with a gettext expression and reports at most the first five differing n.
  // A B line turns Babel's category into an index through ORDER; Serbian and Croatian use
  // ORDER_SR, as their last category is other and not many. A category outside the list counts as
  // a difference. For Romanian, differences above 100 with n % 100 equal to 1 are taken out and
  // shown only by the suffix.
  const char *check = R"PY(
import gettext, sys
from babel.core import Locale
G = {'one_other': 'n != 1',
     'slavic': 'n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2',
     'polish': 'n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2',
     'czech': '(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2',
     'romanian': 'n==1 ? 0 : (n==0 || (n%100 > 0 && n%100 < 20)) ? 1 : 2',
     'arabic': 'n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5'}
CODES = {'English': 'en', 'French': 'fr', 'Italian': 'it', 'German': 'de', 'Spanish': 'es', 'Turkish': 'tr',
         'Portuguese': 'pt_PT', 'Hungarian': 'hu', 'Georgian': 'ka', 'Greek': 'el', 'Russian': 'ru', 'Serbian': 'sr',
         'Ukrainian': 'uk', 'Belarusian': 'be', 'Croatian': 'hr', 'Polish': 'pl', 'Czech': 'cs', 'Romanian': 'ro',
         'Arabic': 'ar'}
ORDER = {'one_other': ['one', 'other'], 'slavic': ['one', 'few', 'many'], 'polish': ['one', 'few', 'many'],
         'czech': ['one', 'few', 'other'], 'romanian': ['one', 'few', 'other'],
         'arabic': ['zero', 'one', 'two', 'few', 'many', 'other']}
RULE_OF = {'Russian': 'slavic', 'Ukrainian': 'slavic', 'Belarusian': 'slavic', 'Serbian': 'slavic',
           'Croatian': 'slavic', 'Polish': 'polish', 'Czech': 'czech', 'Romanian': 'romanian', 'Arabic': 'arabic'}
ORDER_SR = ['one', 'few', 'other']
all_n = list(range(0, 1000001)) + [2**31 - 1]
sample = list(range(0, 2001)) + list(range(999990, 1000011)) + [2**31 - 1]
out = []
for line in sys.stdin:
    kind, name, forms = line.split()
    if kind == 'G':
        f = gettext.c2py(G[name])
        bad = [n for n, c in zip(all_n, forms) if f(n) != int(c)]
        out.append('gettext %s %s' % (name, bad[:5]))
    else:
        rule = RULE_OF.get(name, 'one_other')
        order = ORDER_SR if name in ('Serbian', 'Croatian') else ORDER[rule]
        loc = Locale.parse(CODES[name])
        bad = []
        for n, c in zip(sample, forms):
            cat = loc.plural_form(n)
            if cat not in order or order.index(cat) != int(c):
                bad.append(n)
        ro = [n for n in bad if not (n > 100 and n % 100 == 1)] if name == 'Romanian' else bad
        out.append('babel %s %s%s' % (name, ro, ' +n%100==1' if ro != bad else ''))
# French under gettext's own rule: only 0 differs from ours.
fr = gettext.c2py('n > 1')
out.append('gettext French %s' % [n for n in range(0, 1001) if fr(n) != (0 if n == 1 else 1)])
print('\n'.join(out))
)PY";
  testutil::ProcessResult r = testutil::run_python(check, {}, feed);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // French, Italian, Spanish and Portuguese differ at 1000000, where CLDR has a category many that
  // these two-form rules lack. French also counts 0 as singular, both in Babel and in gettext's n
  // > 1. For Romanian, 101 gives form 1 here but falls in another category in Babel.
  EXPECT_EQ(r.out, "gettext arabic []\n"
                   "gettext czech []\n"
                   "gettext one_other []\n"
                   "gettext polish []\n"
                   "gettext romanian []\n"
                   "gettext slavic []\n"
                   "babel English []\n"
                   "babel French [0, 1000000]\n"
                   "babel Italian [1000000]\n"
                   "babel German []\n"
                   "babel Spanish [1000000]\n"
                   "babel Turkish []\n"
                   "babel Portuguese [1000000]\n"
                   "babel Hungarian []\n"
                   "babel Georgian []\n"
                   "babel Greek []\n"
                   "babel Russian []\n"
                   "babel Serbian []\n"
                   "babel Ukrainian []\n"
                   "babel Belarusian []\n"
                   "babel Croatian []\n"
                   "babel Polish []\n"
                   "babel Czech []\n"
                   "babel Romanian [] +n%100==1\n"
                   "babel Arabic []\n"
                   "gettext French [0]\n");
}

TEST(LocaleCodes, Table)
{
  // Letter case is ignored here, so thai finds the row of Thai; Latin has no row and gets the
  // fallback.
  EXPECT_STREQ(get_locale_by_language("thai"), "th-TH");
  EXPECT_STREQ(get_locale_by_language("TChinese"), "zh-SG");
  EXPECT_STREQ(get_locale_by_language("HChinese"), "zh-CN");
  EXPECT_STREQ(get_locale_by_language("Latin"), "en-US");
  EXPECT_STREQ(get_locale_by_language(nullptr), "en-US");
}

// The system's preferred language comes from the environment here.
class DefaultLanguage : public ::testing::Test
{
protected:
  void SetUp() override
  {
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
    {
      const char *v = getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer. An empty optional
      // records a variable that was not set, which differs from one set to an empty text.
      saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    // Must come before the next line, which uses the settings block without a null check.
    init_global_settings_blocks();
    ovs_get_settings()->reset();
    set_force_language(nullptr);
  }
  void TearDown() override
  {
    set_force_language(nullptr);
    ovs_get_settings()->reset();
    for (auto &[name, v] : saved)
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(DefaultLanguage, FromEnvironmentByTheCodeTable)
{
  struct Case
  {
    const char *variable;
    const char *value;
    const char *language;
  } cases[] = {
      {"LANG", "uk_UA.UTF-8", "Ukrainian"}, {"LANG", "nl_NL.UTF-8", "English"}, {"LC_ALL", "ru_RU.UTF-8", "Russian"},
      {"LANGUAGE", "de:fr", "German"},      {"LANG", "C", "English"},           {"LANG", "pt_BR", "Portuguese"},
      {"LANG", "zh_CN.UTF-8", "Chinese"},   {"LANG", "ar_SA", "Arabic"},        {"LANG", "sr_RS@latin", "Serbian"},
      {"LANG", "ja_JP.UTF-8", "Japanese"},  {"LANG", "el_GR.UTF-8", "Greek"},   {"LANG", "he_IL.UTF-8", "English"},
  };
  for (const Case &c : cases)
  {
    // SetUp cleared the four variables and each pass removes the one it set, so a single variable
    // decides. de:fr is a list whose first entry counts; nl and he have no row in the code table
    // and give English.
    setenv(c.variable, c.value, 1);
    EXPECT_STREQ(get_default_lang(), c.language) << c.variable << "=" << c.value;
    unsetenv(c.variable);
  }
}

TEST_F(DefaultLanguage, ForcedAliasedCurrentAndStartup)
{
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_STREQ(getForceLanguage(), "");
  EXPECT_STREQ(getCurrentLanguage(), "French");
  setLanguageToSettings("Polish");
  EXPECT_STREQ(getCurrentLanguage(), "Polish");
  EXPECT_STREQ(loc_get_current_language(), "Polish");

  // Forcing beats both the Polish of the settings and the French of the system, and the first
  // letter is raised.
  set_force_language("english");
  EXPECT_TRUE(has_force_language());
  const char *held = get_default_lang();
  EXPECT_STREQ(held, "English");
  EXPECT_STREQ(getCurrentLanguage(), "English");
  EXPECT_STREQ(loc_get_force_language(), "English");
  // The alias is looked up by the forced text as it was set, english and not English. Its own
  // spelling is kept, so british gets no capital.
  ovs_get_settings()->addBlock("langAlias")->setStr("english", "british");
  EXPECT_STREQ(get_default_lang(), "british");
  // An earlier answer stays valid after later calls.
  EXPECT_STREQ(held, "English");
  set_force_language("");
  EXPECT_FALSE(has_force_language());

  DataBlock b;
  // German is listed only for macosx. French, the default at this point, is not listed, so the
  // answer is default_lang, or English without one.
  b.addBlock("full_translation")->addBlock("macosx")->addStr("lang", "German");
  EXPECT_STREQ(choose_startup_language(b), "English");
  b.setStr("default_lang", "Spanish");
  EXPECT_STREQ(choose_startup_language(b), "Spanish");
  setenv("LANG", "de_DE.UTF-8", 1);
  // Holds only where get_platform_string_id returns macosx: elsewhere the outer block would be
  // searched, which lists no language itself, and the answer would be Spanish.
  EXPECT_STREQ(choose_startup_language(b), "German");
}
} // namespace
