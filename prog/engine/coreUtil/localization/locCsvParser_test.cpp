/*
 * Feeds small CSV texts to the language column lookup and the two parsers, then compares what
 * reaches the receiver, the returned flag and the logged messages. The receiver numbers keys by
 * first appearance and stores copies, so one flat string such as "a=1|b=3|" shows order, dropped
 * rows and overwritten texts at once. A helper runs the one-column parse and flattens its result;
 * the full parse is given a receiver directly. The last test runs Python, which writes random
 * tables and reads them back, and both parsers must agree with it.
 */
#include "prog/engine/coreUtil/localization/locCsvParser.h"

#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Collects what a parse hands over: keys in order of first appearance, texts by key and language.
class Collector final : public ICsvParserCB
{
public:
  // The index of a key is its id, so this works only if keys are added in the order in which ids
  // are given out.
  std::vector<std::string> keys;
  std::map<int, std::map<int, std::string>> texts;
  int reservedRows = -1;

  void reserve(int) override {}
  int getCount(bool) override { return int(keys.size()); }
  char *allocKey(int, int size) override { return keep(size); }
  int getKeyId(const char *key, bool) override
  {
    for (size_t i = 0; i < keys.size(); i++)
      if (keys[i] == key)
        return int(i);
    // A known key gives its old id, so a second row with it overwrites the text; -1 marks a key
    // not seen yet.
    return -1;
  }
  void addKey(int, char *copy, bool) override { keys.push_back(copy); }
  char *allocText(int keyId, int size, int language) override
  {
    // setText is given no language, so the one named here is kept for it; each setText must
    // therefore follow the allocText of its own text.
    pending = {keyId, language};
    return keep(size);
  }
  void setText(int keyId, char *text) override { texts[keyId][pending.second] = text; }
  void reserveRows(int rows) override { reservedRows = rows; }

  // "key=text" (the text of one language, -1 for the one-column parse) per key in order.
  std::string dump(int language) const
  {
    std::string out;
    for (size_t i = 0; i < keys.size(); i++)
    {
      auto row = texts.find(int(i));
      std::string text;
      if (row != texts.end() && row->second.count(language))
        text = row->second.at(language);
      out += keys[i] + "=" + text + "|";
    }
    return out;
  }

private:
  char *keep(int size)
  {
    // Each buffer is an allocation of its own, so pointers handed out earlier stay valid when the
    // vector grows.
    buffers.emplace_back(new char[size_t(size)]);
    return buffers.back().get();
  }
  std::vector<std::unique_ptr<char[]>> buffers;
  std::pair<int, int> pending;
};

std::string parse_column(const std::string &text, int column, bool skipHeader, bool *ok = nullptr)
{
  Collector c;
  bool result = parseCsvV2(text.data(), text.size(), column, c, skipHeader);
  if (ok)
    *ok = result;
  return c.dump(-1);
}

// In the escape case \n becomes a line feed and \t a tab, while the unknown \x keeps its
// backslash. Inside quotes a semicolon or line break belongs to the text and a doubled quote
// becomes one. A row too short for the column gives an empty text, a row with an empty key is
// dropped, and of two rows with key a the later text, 2, stays.
TEST(LocCsvParser, DialectCases)
{
  struct Case
  {
    std::string text;
    int column;
    std::string rows;
  } cases[] = {
      {"k;E;R\na;1;2\nb;3;4\n", 0, "a=1|b=3|"},
      {"k;E;R\na;1;2\nb;3;4\n", 1, "a=2|b=4|"},
      {"\xEF\xBB\xBFk;E\na;1\n", 0, "a=1|"},
      {"k;E\r\na;\"x;y\r\nz \"\"q\"\"\"\r\nb;2\r\n", 0, "a=x;y\r\nz \"q\"|b=2|"},
      {"k;E\na;a\\nb\\x\\t\n", 0, "a=a\nb\\x\t|"},
      {"k;E\nonly\n", 0, "only=|"},
      {"k;E;R\na;1\n", 1, "a=|"},
      {"k;E\n;skipped\nb;2\n", 0, "b=2|"},
      {"k;E\na;1\na;2\n", 0, "a=2|"},
      // A quote inside an unquoted field is an inch mark: later rows are still read.
      {"k;E\na;12\" screen\nb;x\nc;y\n", 0, "a=12\" screen|b=x|c=y|"},
      {"k;E\na;\"1\"  ;x\n", 0, "a=1|"},
  };
  for (const Case &c : cases)
  {
    bool ok = false;
    EXPECT_EQ(parse_column(c.text, c.column, true, &ok), c.rows) << c.text;
    EXPECT_TRUE(ok) << c.text;
  }
}

TEST(LocCsvParser, HeaderAndEnds)
{
  bool ok = true;
  // Skipping the header uses up the whole text with its line feed, and with nothing after it the
  // parse returns false; the same header without a line feed returns true.
  EXPECT_EQ(parse_column("k;E\n", 0, true, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(parse_column("k;E", 0, true, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(parse_column("a;1\nb;2\n", 0, false, &ok), "a=1|b=2|");
  EXPECT_TRUE(ok);

  LogCapture log;
  // The key is handed over before the end is noticed, so a shows up with an empty text although
  // the parse fails. The row number in the message does not count the header.
  EXPECT_EQ(parse_column("k;E\na", 0, true, &ok), "a=|");
  EXPECT_FALSE(ok);
  EXPECT_NE(log.text().find("unexpected end in row 1 (a), "), std::string::npos) << log.text();
  EXPECT_EQ(parse_column("k;E;R\na;1", 1, true, &ok), "a=|");
  EXPECT_FALSE(ok);
  EXPECT_NE(log.text().find("unexpected end in row 1 (a), lang column 1, "), std::string::npos) << log.text();
  // The y right after the closing quote is neither a separator nor a line end; the message quotes
  // the rest of the text from the opening quote of that field.
  parse_column("k;E\na;\"x\"y;z\n", 0, true, &ok);
  EXPECT_NE(log.text().find("parse error at <\"x\"y;z\n>, missing ';' or <CR> after field"), std::string::npos) << log.text();
}

// A text that ends inside the quoted text of a row ends that text there with a warning;
// only quotes opened after the row's text make the rows unpaired.
TEST(LocCsvParser, TextEndingInsideQuotes)
{
  struct Case
  {
    std::string text;
    int column;
    std::string rows;
    // True in the first three cases, where the open quote is in the column asked for; false in the
    // last, where column 0 is already read and the quote opens in the field after it.
    bool ok;
    std::string logged;
  } cases[] = {
      {"key;English\nk0;first\nk;\"abc", 0, "k0=first|k=abc|", true, "missing terminating quote in CSV item ():\n\"abc"},
      {"k;E\na;\"open\nb;2\n", 0, "a=open\nb;2\n|", true, "missing terminating quote in CSV item ():\n\"open\nb;2\n"},
      {"k;E;R\na;x;\"op\"\"en", 1, "a=op\"en|", true, "missing terminating quote in CSV item ():\n\"op\"\"en"},
      {"k;E\na;1;\"open\n", 0, "a=1|", false, "Non-paired quotation marks in row 1 (a), "},
  };
  for (const Case &c : cases)
  {
    LogCapture log;
    bool ok = !c.ok;
    EXPECT_EQ(parse_column(c.text, c.column, true, &ok), c.rows) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_TRUE(log.contains(c.logged)) << c.text << "\n" << log.text();
  }
}

TEST(LocCsvParser, LongKeysAndHeaderCellsAreErrorsNotStops)
{
  LogCapture log;
  // A key of 255 bytes is taken, one of 256 is dropped with its row, and 5000 bytes exceeds the
  // 4096 named in a message of its own. Row b must come through each time.
  std::string k255(255, 'k'), k256(256, 'k'), k5000(5000, 'k');
  EXPECT_EQ(parse_column("k;E\n" + k255 + ";1\nb;2\n", 0, true), k255 + "=1|b=2|");
  EXPECT_EQ(parse_column("k;E\n" + k256 + ";1\nb;2\n", 0, true), "b=2|");
  EXPECT_NE(log.text().find("Too long key in CSV, len = 256, key = " + k256), std::string::npos);
  EXPECT_EQ(parse_column("k;E\n" + k5000 + ";1\nb;2\n", 0, true), "b=2|");
  EXPECT_NE(log.text().find("key longer than 4096 bytes in CSV"), std::string::npos);
  // With commas the header has no semicolon and forms one cell of 312 bytes, so English is not
  // found and the message points at the separator.
  std::string header = "key," + std::string(300, 'x') + ",English\n";
  EXPECT_EQ(find_csv_lang_column(header.data(), header.size(), "English"), -1);
  EXPECT_NE(log.text().find("CSV header is too long, make sure the CSV separator is semicolon"), std::string::npos);
}

TEST(LocCsvParser, LanguageColumns)
{
  std::string h = "key;Text <Russian>;English;Russian (old);EnglishUS\nx;1;2;3;4\n";
  EXPECT_EQ(find_csv_lang_column(h.data(), h.size(), "Russian"), 0);
  EXPECT_EQ(find_csv_lang_column(h.data(), h.size(), "English"), 1);
  EXPECT_EQ(find_csv_lang_column(h.data(), h.size(), "German"), -1);
  std::string old = "\xEF\xBB\xBFkey;Russian (old)\n";
  EXPECT_EQ(find_csv_lang_column(old.data(), old.size(), "Russian"), 0);
  // All 11 bytes are the header, and without a line end the lookup gives -1 although the last cell
  // names the language.
  EXPECT_EQ(find_csv_lang_column("key;English", 11, "English"), -1);
  EXPECT_EQ(find_csv_lang_column("", 0, "English"), -1);
}

TEST(LocCsvParser, FullParse)
{
  std::string text = "key;English;Russian;German\na;e1;r1;g1\nb;e2\n";
  // Language 0 reads column 2 (German), 1 reads column 0, 2 reads column 1 and 3 has none. Row b
  // stops after e2, so only language 1 has a text for it.
  int columns[] = {2, 0, 1, -1};
  Collector c;
  ASSERT_TRUE(parseCsvV2Full(text.data(), text.size(), columns, 4, c, true));
  EXPECT_EQ(c.reservedRows, 2);
  EXPECT_EQ(c.dump(0), "a=g1|b=|");
  EXPECT_EQ(c.dump(1), "a=e1|b=e2|");
  EXPECT_EQ(c.dump(2), "a=r1|b=|");
  EXPECT_EQ(c.dump(3), "a=|b=|");
  // Two languages on one column: the later one takes it.
  int shared[] = {0, 0};
  Collector s;
  ASSERT_TRUE(parseCsvV2Full(text.data(), text.size(), shared, 2, s, true));
  EXPECT_EQ(s.dump(0), "a=|b=|");
  EXPECT_EQ(s.dump(1), "a=e1|b=e2|");
  LogCapture log;
  int none[] = {-1};
  Collector n;
  EXPECT_FALSE(parseCsvV2Full(text.data(), text.size(), none, 1, n, true));
  EXPECT_NE(log.text().find("parseCsvV2Full found no required translations"), std::string::npos);
}

// Tables written by Python's csv.writer with ';' read as csv.reader reads them, by both parsers.
TEST(LocCsvParser, AgainstPythonCsv)
{
  // Each output line has three parts without blanks: the number of languages, the file as hex, and
  // the expected rows as hex, with - for no rows. Keys carry their row number and are thus unique;
  // rows with an empty key are left out and short rows padded, as the parsers do. The pool has no
  // backslash, which the parsers read as an escape and csv.reader keeps as it is.
  const char *generate = R"PY(
import csv, io, random, sys
rng = random.Random(int(sys.argv[1]))
pool = ['a', 'B', ' ', ';', '"', '\n', '\r\n', '\t', '\u044f', '\u20ac', '\U0001F600', 'x', '""', 'q;']
def text(): return ''.join(rng.choice(pool) for _ in range(rng.randrange(0, 6)))
for case in range(40):
    langs = rng.randrange(1, 5)
    rows = [['key'] + ['L%d' % i for i in range(langs)]]
    for r in range(rng.randrange(0, 25)):
        key = 'k%d%s' % (r, text()) if rng.random() < 0.9 else ''
        rows.append([key] + [text() for _ in range(rng.randrange(0, langs + 1))])
    out = io.StringIO(newline='')
    csv.writer(out, delimiter=';', lineterminator=rng.choice(['\n', '\r\n'])).writerows(rows)
    data = out.getvalue().encode()
    if rng.random() < 0.3: data = b'\xef\xbb\xbf' + data
    if rng.random() < 0.3 and data.endswith(b'\n'): data = data.rstrip(b'\r\n')
    back = list(csv.reader(io.StringIO(data.decode('utf-8-sig'), newline=''), delimiter=';'))
    expected = []
    for row in back[1:]:
        if row and row[0]:
            expected.append('|'.join(bytes(f, 'utf-8').hex() for f in [row[0]] + [row[i + 1] if i + 1 < len(row) else '' for i in range(langs)]))
    print(langs, data.hex(), ','.join(expected) or '-')
)PY";
  testutil::ProcessResult r = testutil::run_python(generate, {"7"});
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream in(r.out);
  int cases = 0;
  for (std::string line; std::getline(in, line); cases++)
  {
    std::istringstream parts(line);
    int langs = 0;
    std::string hex, expected;
    parts >> langs >> hex >> expected;
    if (expected == "-")
      expected.clear();
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      text.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // The loaders append a line feed.
    text += "\n";
    std::vector<Collector> perColumn(static_cast<size_t>(langs));
    for (int c = 0; c < langs; c++)
    {
      bool ok = parseCsvV2(text.data(), text.size(), c, perColumn[size_t(c)], true);
      // A header alone ends in the appended line feed: nothing follows it, which reads as false.
      EXPECT_TRUE(ok || expected.empty()) << hex;
    }
    std::vector<int> columns;
    for (int c = 0; c < langs; c++)
      columns.push_back(c);
    Collector full;
    EXPECT_TRUE(parseCsvV2Full(text.data(), text.size(), columns.data(), langs, full, true) || expected.empty()) << hex;
    for (Collector *source : {&perColumn[0], &full})
    {
      std::string got;
      // Key ids match across the collectors, because every column is parsed from the same rows;
      // the key list of column 0 therefore serves for all the one-column parses.
      for (size_t k = 0; k < source->keys.size(); k++)
      {
        got += got.empty() ? "" : ",";
        got += testutil::to_hex(source->keys[k]);
        for (int c = 0; c < langs; c++)
        {
          Collector &from = source == &full ? full : perColumn[size_t(c)];
          int language = source == &full ? c : -1;
          auto row = from.texts.find(int(k));
          std::string t = row != from.texts.end() && row->second.count(language) ? row->second.at(language) : "";
          got += "|" + testutil::to_hex(t);
        }
      }
      EXPECT_EQ(got, expected) << hex;
    }
  }
  // Catches a script that printed too few lines, which the loop alone would pass over.
  EXPECT_EQ(cases, 40);
}
} // namespace
