#include "updater/core/keBencodeDoc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "updater/core/keBencode.h"
#include "updater/core/keParseTestUtil.h"

namespace
{
using Node = KeBencodeDoc::Node;

// The document's node and the tree reader's value for the same input answer alike:
// kind, text and number readings, elements in order, members in key order with each
// key once, and look-ups of every key and of one that is absent.
void expect_same(const KeParserVal &v, Node n, const std::string &where)
{
  SCOPED_TRACE(where);
  ASSERT_EQ(n.isNull(), v.isNull());
  ASSERT_EQ(n.isInt(), v.isInt());
  ASSERT_EQ(n.isString(), v.isString());
  ASSERT_EQ(n.isList(), v.isArray());
  ASSERT_EQ(n.isDict(), v.isDict());
  EXPECT_EQ(n.toString(), v.toString());
  EXPECT_EQ(n.asInt64(), v.asInt64());
  const KeBytes &b = v.bytes();
  EXPECT_EQ(n.bytes(), std::string_view(reinterpret_cast<const char *>(b.data()), b.size()));
  const KeParserVal::Elements &elements = v.elements();
  ASSERT_EQ(n.listSize(), elements.size());
  size_t i = 0;
  n.forEachElement(
      [&](Node e)
      {
        expect_same(elements[i], e, where + "[" + std::to_string(i) + "]");
        i++;
      });
  const KeParserVal::Entries &entries = v.entries();
  const KeBencodeDoc::Members members = n.members();
  ASSERT_EQ(members.size(), entries.size());
  for (size_t k = 0; k < entries.size(); k++)
  {
    ASSERT_EQ(members[k].first, entries[k].first);
    expect_same(entries[k].second, members[k].second, where + "." + entries[k].first);
    // The look-up finds the member compared above; a shallow check keeps deep
    // documents linear.
    EXPECT_TRUE(n.has(entries[k].first));
    const Node found = n.get(entries[k].first);
    EXPECT_EQ(found.isDict(), members[k].second.isDict());
    EXPECT_EQ(found.listSize(), members[k].second.listSize());
    EXPECT_EQ(found.toString(), members[k].second.toString());
    EXPECT_EQ(found.asInt64(), members[k].second.asInt64());
  }
  EXPECT_FALSE(n.has("\x01missing"));
  EXPECT_TRUE(n.get("\x01missing").isNull());
}

// Reads the input with both readers and compares everything a caller can see.
void expect_readers_agree(const std::string &in)
{
  SCOPED_TRACE(::testing::PrintToString(in));
  KeBencode tree;
  KeBytes treeHash, docHash;
  const bool treeRead =
      !in.empty() && tree.parseWithInfoHash(reinterpret_cast<const uint8_t *>(in.data()), uint32_t(in.size()), treeHash);
  KeBencodeDoc doc;
  const bool docRead = doc.parse(reinterpret_cast<const uint8_t *>(in.data()), uint32_t(in.size()), &docHash);
  ASSERT_EQ(docRead, treeRead);
  EXPECT_EQ(docHash, treeHash);
  if (!docRead)
  {
    EXPECT_TRUE(doc.root().isNull());
    return;
  }
  expect_same(tree.root, doc.root(), "root");
}

std::string random_value(std::mt19937 &rng, int depth)
{
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  auto text = [&]
  {
    static const char *const words[] = {"info", "path", "length", "a", "b", "", "12x", "-7", "0", "\xff\x01"};
    return std::string(words[pick(10)]);
  };
  auto str = [](const std::string &s) { return std::to_string(s.size()) + ":" + s; };
  switch (pick(depth < 4 ? 4 : 2))
  {
  case 0:
  {
    static const char *const numbers[] = {
        "0", "-0", "42", "-7", "007", "", "-", "9223372036854775807", "18446744073709551617", "-9223372036854775808"};
    return std::string("i") + numbers[pick(10)] + "e";
  }
  case 1: return str(text());
  case 2:
  {
    std::string out = "l";
    for (int n = pick(4); n > 0; n--)
      out += random_value(rng, depth + 1);
    return out + "e";
  }
  default:
  {
    // Keys in any order and repeated, as loose writers produce them.
    std::string out = "d";
    for (int n = pick(5); n > 0; n--)
      out += str(text()) + random_value(rng, depth + 1);
    return out + "e";
  }
  }
}

std::string nested(int depth, bool dicts)
{
  std::string s;
  for (int i = 0; i < depth; ++i)
    s += dicts ? "d1:k" : "l";
  s += "i0e";
  return s + std::string(size_t(depth), 'e');
}
} // namespace

// The forms of the format and its faults, each read by both readers.
TEST(KeBencodeDoc, AgreesWithTheTreeReaderOnTheForms)
{
  const std::string cases[] = {"i42e", "i-7e", "i007e", "ie", "i-e", "i-0e", "i9223372036854775807e", "i-9223372036854775808e",
                               "i18446744073709551617e", "i4x2e", "i42", "i", "i-", "i--1e", "i+1e", "4:spam", "5:spam",
                               "0:", "004:spam", ":abc", "4", "4x:spam", "4294967295:ab", "4294967296:ab",
                               "99999999999999999999999999:ab", "le", "de", "l", "d", "li1e", "d3:fooe", "d3:foo", "di1ei2ee",
                               "d1:bi1e1:ai2ee", "d1:ai1e1:ai2ee", "l4:spami42ee", "d1:ld1:xleee", "i1eXYZ", "le junk", "x", "-1",
                               "f", "3:12a", "2:-5", "3:a\0b",
                               // The info-hash: of the later "info", of none, and of one read before a fault.
                               "d4:infod1:ai1eee", "d4:infoi1e4:infoi2ee", "d1:xi1ee", "d4:infoi1e1:x", "l4:infoi1ee"};
  for (const std::string &in : cases)
    expect_readers_agree(in);
  expect_readers_agree(std::string("3:a\0b", 5));
}

// Random loose documents, then every truncation and single-byte change of some of
// them: both readers accept and refuse the same inputs and read the same values.
TEST(KeBencodeDoc, AgreesWithTheTreeReaderOnRandomAndDamagedDocuments)
{
  std::mt19937 rng(20261229);
  const char replacements[] = {'e', 'i', 'l', 'd', ':', '0', '9', '-', 'x', '\0'};
  for (int round = 0; round < 400; round++)
  {
    const std::string doc = "d4:info" + random_value(rng, 1) + "1:z" + random_value(rng, 1) + "e";
    expect_readers_agree(doc);
    expect_readers_agree(random_value(rng, 0));
    if (round % 20 != 0)
      continue;
    for (size_t cut = 0; cut < doc.size(); cut++)
      expect_readers_agree(doc.substr(0, cut));
    for (size_t at = 0; at < doc.size(); at++)
      for (char r : replacements)
      {
        std::string damaged = doc;
        damaged[at] = r;
        expect_readers_agree(damaged);
      }
  }
}

// Hostile nesting fails at the tree reader's depth, on a worker thread's small stack.
TEST(KeBencodeDoc, NestingDepthIsTheTreeReaders)
{
  bool read[3][2] = {};
  ASSERT_TRUE(keparsetest::run_on_worker_stack(
      [&]
      {
        const int depths[3] = {KE_PARSE_MAX_DEPTH, KE_PARSE_MAX_DEPTH + 1, 1000000};
        for (int d = 0; d < 3; d++)
          for (int dicts = 0; dicts < 2; dicts++)
          {
            const std::string in = nested(depths[d], dicts != 0);
            KeBencodeDoc doc;
            read[d][dicts] = doc.parse(reinterpret_cast<const uint8_t *>(in.data()), uint32_t(in.size()), nullptr);
          }
      }));
  for (int dicts = 0; dicts < 2; dicts++)
  {
    EXPECT_TRUE(read[0][dicts]) << dicts;
    EXPECT_FALSE(read[1][dicts]) << dicts;
    EXPECT_FALSE(read[2][dicts]) << dicts;
  }
  for (int depth : {KE_PARSE_MAX_DEPTH, KE_PARSE_MAX_DEPTH + 1})
    for (bool dicts : {false, true})
      expect_readers_agree(nested(depth, dicts));
}
