/*
 * Drives the language lookup through the four locale environment variables and checks both the
 * preferred name and the short code made from it. Each case sets the variables through a guard
 * object that puts the old values back at the end of its scope, so cases do not affect one
 * another. The last test checks the process name instead.
 */
#include "prog/engine/osApiWrappers/uiLanguage.h"

#include "platform/locale/preferredLanguage.h"
#include "prog/engine/osApiWrappers/processInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace
{
const char *const VARIABLES[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the four variables for one case and restores them afterwards.
class LanguageEnv
{
public:
  // A null entry unsets its variable, while "" sets it to an empty value.
  explicit LanguageEnv(const char *const (&values)[4])
  {
    for (int i = 0; i < 4; i++)
    {
      const char *old = getenv(VARIABLES[i]);
      saved[i] = old ? old : "";
      // saved holds "" for both an unset and an empty variable, so this flag tells the destructor
      // which one to restore.
      had[i] = old != nullptr;
      if (values[i])
        setenv(VARIABLES[i], values[i], 1);
      else
        unsetenv(VARIABLES[i]);
    }
  }
  ~LanguageEnv()
  {
    for (int i = 0; i < 4; i++)
      if (had[i])
        setenv(VARIABLES[i], saved[i].c_str(), 1);
      else
        unsetenv(VARIABLES[i]);
  }

private:
  std::string saved[4];
  bool had[4] = {};
};
} // namespace

TEST(UiLanguage, FirstSetVariableCutToTwoLetters)
{
  struct Case
  {
    const char *env[4]; // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
    const char *preferred;
    const char *ui;
  };
  // The cases fix the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, with empty values passed over.
  // LANGUAGE is a colon-separated list whose first non-empty entry wins: ":ja_JP:es" gives
  // "ja_JP".
  const Case cases[] = {
      {{nullptr, nullptr, nullptr, nullptr}, "", "en"},
      {{nullptr, nullptr, nullptr, "en_GB.UTF-8"}, "en_GB", "en"},
      {{nullptr, nullptr, nullptr, "de_AT.UTF-8@euro"}, "de_AT", "de"},
      {{nullptr, nullptr, nullptr, "C"}, "en", "en"},
      {{nullptr, nullptr, nullptr, "C.UTF-8"}, "en", "en"},
      {{nullptr, nullptr, nullptr, "POSIX"}, "en", "en"},
      {{nullptr, nullptr, "fr_FR.UTF-8", "de_DE.UTF-8"}, "fr_FR", "fr"},
      {{nullptr, "ru_RU.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8"}, "ru_RU", "ru"},
      {{"pt_BR:es", "ru_RU.UTF-8", nullptr, "de_DE.UTF-8"}, "pt_BR", "pt"},
      {{":ja_JP:es", nullptr, nullptr, "de_DE"}, "ja_JP", "ja"},
      {{"", "", "", "it_IT"}, "it_IT", "it"},
      {{":", nullptr, nullptr, "pl"}, "pl", "pl"},
      {{nullptr, nullptr, nullptr, "x"}, "x", "x"},
  };
  for (const Case &c : cases)
  {
    const LanguageEnv env(c.env);
    char preferred[32];
    // An empty expected name marks the case with nothing to find, where the call returns false.
    EXPECT_EQ(preferred_ui_language(preferred, sizeof(preferred)), *c.preferred != '\0') << c.ui;
    EXPECT_STREQ(preferred, c.preferred);
    EXPECT_STREQ(get_system_ui_language(), c.ui);
  }
}

TEST(UiLanguage, PreferredLanguageIsCutToTheBuffer)
{
  const char *const values[4] = {nullptr, nullptr, nullptr, "zh_Hant_TW.UTF-8"};
  const LanguageEnv env(values);
  char small[4];
  EXPECT_TRUE(preferred_ui_language(small, sizeof(small)));
  // Four bytes hold three characters and the terminator.
  EXPECT_STREQ(small, "zh_");
  EXPECT_FALSE(preferred_ui_language(small, 0));
}

TEST(ProcessName, IsTheExecutableName)
{
  EXPECT_STREQ(get_process_name(), "prog_engine_osApiWrappers_tests");
}
