/*
 * Exercises the localization module through its public functions, with small CSV files written to
 * a temporary directory or held in memory. The fixture clears the module's tables around each test
 * and fixes the language environment, so tests do not see each other's keys. The cases follow a
 * text from loading to lookup, then check which file or column wins, how long handles stay good,
 * and what is logged. Log checks use a LogCapture created before the calls they examine.
 */
#include "prog/engine/coreUtil/localization/localization.h"

#include "prog/engine/coreUtil/localization/locCsvParser.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/startup/settings/settingsBlocks.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace
{
class LocTables : public ::testing::Test
{
protected:
  testutil::TempDir dir;

  void SetUp() override
  {
    const char *language = getenv("LANGUAGE");
    savedLanguage = language ? language : "";
    hadLanguage = language != nullptr;
    // Together with the settings reset and the cleared forced language, this keeps the machine's
    // own language from deciding which column a default load picks.
    setenv("LANGUAGE", "en", 1);
    init_global_settings_blocks();
    ovs_get_settings()->reset();
    set_force_language(nullptr);
    // Works with nothing loaded too: it creates the lock if needed and skips the absent table.
    shutdown_localization();
  }
  void TearDown() override
  {
    shutdown_localization();
    // Needed besides the shutdown, which keeps overrides; one left behind would answer in the next
    // test.
    clear_localization_overrides();
    // A variable that was unset is removed again rather than set to an empty string.
    if (hadLanguage)
      setenv("LANGUAGE", savedLanguage.c_str(), 1);
    else
      unsetenv("LANGUAGE");
  }
  std::string savedLanguage;
  bool hadLanguage = false;
  std::string file(const std::string &name, const std::string &text)
  {
    std::string path = dir.file(name);
    EXPECT_TRUE(testutil::write_file(path, text));
    return path;
  }
  // Goes through the handle on purpose, and uses the find variant so that an absent key gives ""
  // without a missing-key report.
  static std::string text(const char *key, bool caseInsensitive = false)
  {
    return get_localized_text_by_id(find_localized_text_id(key, caseInsensitive));
  }
};

TEST_F(LocTables, LookupsOfTwoLanguages)
{
  // Covers a byte order mark, a header name in angle brackets, a quoted text holding a semicolon
  // and doubled quotes, and two keys that differ only in case.
  std::string f =
      file("ui.csv", "\xEF\xBB\xBFkey;<English>;Russian\nplay;Play;\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0\xD1\x82\xD1\x8C\n"
                     "Quit;Quit;\"\xD0\x92\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4; \"\"\xD0\xB4\xD0\xB0\"\"\"\nquit;q2;q2r\n");
  EXPECT_EQ(text("play"), "");
  ASSERT_TRUE(load_localization_file(f.c_str(), "Russian"));
  EXPECT_EQ(text("play"), "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0\xD1\x82\xD1\x8C");
  EXPECT_EQ(text("Quit"), "\xD0\x92\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4; \"\xD0\xB4\xD0\xB0\"");
  // Quit and quit share one lower-case name; Quit comes first in the file, so it is the one found.
  EXPECT_EQ(text("QUIT", true), text("Quit"));
  EXPECT_EQ(text("PLAY", true), text("play"));
  EXPECT_EQ(find_localized_text_id("PLAY", false), 0u);
  EXPECT_TRUE(does_localized_text_exist("quit", false));
  EXPECT_FALSE(does_localized_text_exist("", false));
  EXPECT_STREQ(get_localized_text_by_id(0), "");
  // An unknown language falls back to the default (English here), then to the first column.
  ASSERT_TRUE(load_localization_file(f.c_str(), "Klingon"));
  EXPECT_EQ(text("play"), "Play");
  std::string g = file("g.csv", "key;German\nplay;Spielen\n");
  ASSERT_TRUE(load_localization_file(g.c_str(), "Klingon"));
  EXPECT_EQ(text("play"), "Spielen");
  std::vector<const char *> keys, texts;
  // The second file replaced the text of play and added no key, so play, Quit and quit remain.
  EXPECT_EQ(get_localization_keys_and_texts(keys, texts), 3);
  EXPECT_STREQ(keys[0], "play");
  EXPECT_STREQ(texts[0], "Spielen");
  EXPECT_FALSE(load_localization_file(dir.file("absent.csv").c_str(), nullptr));
}

// The loader adds a line feed: a last text left open keeps it.
TEST_F(LocTables, LastTextLeftOpenStillLoads)
{
  LogCapture log;
  ASSERT_TRUE(load_localization_file(file("open.csv", "key;English\nk0;first\nk;\"abc").c_str(), nullptr));
  EXPECT_EQ(text("k0"), "first");
  // The closing line feed is the one appended on reading, taken into the text because its quote
  // never closes.
  EXPECT_EQ(text("k"), "abc\n");
  EXPECT_TRUE(log.contains("missing terminating quote in CSV item (" + dir.file("open.csv") + "):\n\"abc\n")) << log.text();
}

TEST_F(LocTables, MissingKeysAreReportedOnce)
{
  ASSERT_TRUE(load_localization_file(file("a.csv", "key;English\na;A\n").c_str(), nullptr));
  LogCapture log;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(get_localized_text_id("nope-once", false), 0u);
  EXPECT_EQ(find_localized_text_id("never-reported", false), 0u);
  std::string all = log.text();
  const std::string line = "[LANG] error: no key 'nope-once' in localization table";
  size_t first = all.find(line);
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find("nope-once", first + line.size()), std::string::npos);
  EXPECT_EQ(all.find("never-reported"), std::string::npos);
}

TEST_F(LocTables, HandlesOutliveLoadsButNotShutdown)
{
  ASSERT_TRUE(load_localization_file(file("a.csv", "key;English\na;first\n").c_str(), nullptr));
  LocTextId a = get_localized_text_id("a", false);
  ASSERT_NE(a, 0u);
  // Many new keys move the slot vector: the handle still reads the current text.
  std::string more = "key;English\na;second\n";
  for (int i = 0; i < 5000; i++)
    more += "k" + std::to_string(i) + ";v\n";
  ASSERT_TRUE(load_localization_file(file("b.csv", more).c_str(), nullptr));
  // The handle holds the key's index, not a text pointer, so it reads the text that replaced
  // "first".
  EXPECT_STREQ(get_localized_text_by_id(a), "second");
  shutdown_localization();
  EXPECT_STREQ(get_localized_text_by_id(a), "");
  ASSERT_TRUE(load_localization_file(file("c.csv", "key;English\na;third\n").c_str(), nullptr));
  // The old generation's handle reads nothing, never the freed text (ASan would see it).
  EXPECT_STREQ(get_localized_text_by_id(a), "");
  EXPECT_STREQ(get_localized_text_by_id(get_localized_text_id("a", false)), "third");
}

TEST_F(LocTables, StartupFromSettingsBlock)
{
  // Both files hold the key same, so its text shows which of them was parsed last.
  std::string one = file("one.csv", "key;English;Russian\nx;x1;rx1\nsame;from one;r1\n");
  std::string two = file("two.csv", "key;English;Russian\nsame;from two;r2\ny;y2;ry2\n");
  std::string full = file("full.csv", "key;English;Russian;Polish\nx;fx;frx;fpx\n");
  DataBlock b;
  DataBlock *loc = b.addBlock("locTable");
  loc->addStr("file", one.c_str());
  loc->addStr("file", dir.file("missing.csv").c_str());
  loc->addStr("file", two.c_str());
  b.addBlock("locTableFull")->addStr("file", full.c_str());
  DataBlock *languages = b.addBlock("text_translation");
  languages->addStr("lang", "Russian");
  languages->addStr("lang", "Polish");
  languages->addStr("lang", "Greek");
  LogCapture log;
  // False because of missing.csv alone; the checks below show that the other files were loaded all
  // the same.
  EXPECT_FALSE(startup_localization_full(b, "Russian"));
  EXPECT_NE(log.text().find("can't load localization table from " + dir.file("missing.csv")), std::string::npos);
  EXPECT_NE(log.text().find("Language 'Greek' not found."), std::string::npos);
  EXPECT_EQ(text("same"), "r2");
  EXPECT_EQ(text("x"), "rx1");
  // Russian rule: 21 takes the form for one (0), and 5 the form for many (2).
  EXPECT_EQ(get_plural_form_id(21), 0);
  EXPECT_EQ(get_plural_form_id(5), 2);
  EXPECT_EQ(getLangId("Polish"), 1);
  // Greek has no column in the file but keeps its id, which comes from the list order: Russian 0,
  // Polish 1, Greek 2.
  EXPECT_EQ(loc_get_lang_id("Greek"), 2);
  EXPECT_EQ(getLangId("German"), -1);
  EXPECT_STREQ(get_localized_text_for_lang("x", "Polish"), "fpx");
  EXPECT_STREQ(get_localized_text_for_lang("x", "Russian"), "frx");
  EXPECT_EQ(get_localized_text_for_lang("x", "German"), nullptr);
  EXPECT_EQ(get_localized_text_for_lang("nope", "Polish"), nullptr);
  EXPECT_STREQ(get_language_name_by_id(0), "Russian");
  EXPECT_EQ(get_language_name_by_id(3), nullptr);
  EXPECT_EQ(get_plural_form_id_for_lang("Polish", 22), 1);
  EXPECT_EQ(get_plural_form_id_for_lang("German", 22), -1);

  shutdown_localization();
  b.setBool("reverseLoad", true);
  // Reversed, one.csv is parsed last and its text for same wins. The missing file still makes the
  // result false.
  EXPECT_FALSE(startup_localization_full(b, "English"));
  EXPECT_EQ(text("same"), "from one");

  // A full table file with no listed language.
  shutdown_localization();
  DataBlock c;
  c.addBlock("locTableFull")->addStr("file", full.c_str());
  // Without a text_translation block the language count is 0, so the parser gets no column to fill
  // and the load fails.
  EXPECT_FALSE(startup_localization_full(c, "English"));
  EXPECT_NE(log.text().find("parseCsvV2Full found no required translations"), std::string::npos);
  EXPECT_NE(log.text().find("can't load full localization table from " + full), std::string::npos);
}

TEST_F(LocTables, StreamsColumnsOverridesAndInterning)
{
  std::string bytes = "key;English;French\nhello;Hello;Bonjour\n";
  InPlaceMemLoadCB stream(bytes.data(), int(bytes.size()));
  ASSERT_TRUE(load_localization_from_stream(stream, "French"));
  EXPECT_EQ(text("hello"), "Bonjour");
  std::string headerless = "bye;Bye;Salut\n";
  InPlaceMemLoadCB column(headerless.data(), int(headerless.size()));
  // Column 1 is the second one after the key, hence Salut. There is no header row, so bye is
  // stored as data.
  ASSERT_TRUE(load_localization_column_stream(column, 1));
  EXPECT_EQ(text("bye"), "Salut");

  // The table already has hello, so its key id comes back instead of a pointer; it was the first
  // key loaded, hence 0.
  EXPECT_EQ(add_localization_override("hello", "ignored"), intptr_t(0));
  intptr_t first = add_localization_override("extra", "Extra");
  EXPECT_STREQ(reinterpret_cast<const char *>(first), "Extra");
  // A non-empty override stays: the second call gives the first pointer and drops the new text.
  EXPECT_EQ(add_localization_override("extra", "Later"), first);
  LocTextId over = get_localized_text_id("extra", false);
  EXPECT_EQ(over & 3, 3u);
  EXPECT_STREQ(get_localized_text_by_id(over), "Extra");
  // This check covers table keys only, though the handle above was found.
  EXPECT_FALSE(does_localized_text_exist("extra", false));
  clear_localization_overrides();
  EXPECT_STREQ(get_localized_text_by_id(over), "");

  const char *a = intern_localization_string("missing key");
  EXPECT_EQ(a, intern_localization_string("missing key"));
  EXPECT_EQ(intern_localization_string(nullptr), nullptr);
}

TEST_F(LocTables, ColumnLoaderRefusesDuplicates)
{
  OAHashNameMap<false> keys;
  std::vector<char *> texts;
  ASSERT_TRUE(load_col_from_csv(file("c.csv", "key;English\na;A\nb;B\n").c_str(), 0, keys, texts));
  // Three, not two: this loader takes the header row as data, with key as its name and English as
  // its text.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_STREQ(keys.getName(0), "key");
  EXPECT_STREQ(texts[2], "B");
  for (char *t : texts)
    free(t);
  texts.clear();
  // A fresh map is needed, because names left from the first file would count as duplicates.
  OAHashNameMap<false> again;
  LogCapture log;
  EXPECT_FALSE(load_col_from_csv(file("d.csv", "key;English\na;A\na;B\n").c_str(), 0, again, texts));
  EXPECT_NE(log.text().find("Duplicate localization table entry 'a'"), std::string::npos);
  // The header row and the first a are kept although the load answered false, and the test still
  // has to free them.
  EXPECT_EQ(texts.size(), 2u);
  for (char *t : texts)
    free(t);
}
} // namespace
