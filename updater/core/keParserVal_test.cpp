/*
 * Checks the document handle through its public interface, mostly by building small values with
 * the setters and reading them back through every kind of accessor. The cases pin down three
 * things: what each kind answers when read as another kind, which operations write into contents
 * shared between copies and which end the sharing, and how a handle behaves when its new value
 * comes from inside its old one. A JSON reader appears just once, to show what a failed read does
 * to the root. The last case copies one tree from several threads, which read it but do not write
 * to it.
 */
#include "updater/core/keParserVal.h"

#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <thread>
#include <vector>

#include "updater/core/keJson.h"

namespace
{
std::string text_of(const KeParserVal &v)
{
  return v.toString();
}

// Returns the keys in stored order, unsorted here, so comparing the result checks order and
// uniqueness at once.
std::vector<std::string> keys_of(const KeParserVal &v)
{
  std::vector<std::string> keys;
  for (const auto &e : v.entries())
    keys.push_back(e.first);
  return keys;
}
} // namespace

TEST(KeParserVal, EmptyHandleAnswersAsNull)
{
  // Being const, the handle selects the read-only entries() and elements(), not the overloads that
  // hand out a scratch list.
  const KeParserVal v;
  EXPECT_TRUE(v.isNull());
  EXPECT_FALSE(v.isInt() || v.isFloat() || v.isBool() || v.isString() || v.isDict() || v.isArray());
  EXPECT_EQ(v.asInt64(), 0);
  EXPECT_EQ(v.asFloat(), 0.0f);
  EXPECT_FALSE(v.asBool());
  EXPECT_EQ(v.toString(), "");
  EXPECT_TRUE(v.get("x").isNull());
  EXPECT_FALSE(v.has("x"));
  EXPECT_TRUE(v.bytes().empty());
  EXPECT_TRUE(v.entries().empty());
  EXPECT_TRUE(v.elements().empty());
}

TEST(KeParserVal, KindsAnswerTheirConversions)
{
  struct Case
  {
    const char *name;
    KeParserVal v;
    bool isInt, isFloat, isBool, isString;
    int64_t i;
    float f;
    bool b;
    const char *text;
  };
  // Lets each table row build its value inside the initializer: the row's lambda fills a fresh
  // handle by reference, and the handle is returned.
  auto make = [](auto set)
  {
    KeParserVal v;
    set(v);
    return v;
  };
  // Not every kind converts to every other. Only integers and booleans have a truth reading, so
  // 2.9 and the string "1" both answer false, and a boolean has no float or text reading, so true
  // gives 0.0f and "". Floats truncate toward zero and clamp at the 64-bit limits, with NaN read
  // as 0. A string is read from its leading number, separately for each type: "1e400" is the
  // integer 1, because digits stop at the "e", but an infinite float; "  -3.5e1x" gives -3 and
  // -35.
  const Case cases[] = {
      {"int 7", make([](KeParserVal &v) { v.setInt(7); }), true, false, false, false, 7, 7.0f, true, "7"},
      {"int 0", make([](KeParserVal &v) { v.setInt(0); }), true, false, false, false, 0, 0.0f, false, "0"},
      {"int min", make([](KeParserVal &v) { v.setInt(INT64_MIN); }), true, false, false, false, INT64_MIN, -9.223372e18f, true,
       "-9223372036854775808"},
      {"float 2.9", make([](KeParserVal &v) { v.setFloat(2.9f); }), false, true, false, false, 2, 2.9f, false, "2.9"},
      {"float -2.9", make([](KeParserVal &v) { v.setFloat(-2.9f); }), false, true, false, false, -2, -2.9f, false, "-2.9"},
      {"float 1e20", make([](KeParserVal &v) { v.setFloat(1e20f); }), false, true, false, false, INT64_MAX, 1e20f, false,
       "1e+20"},
      {"float -1e20", make([](KeParserVal &v) { v.setFloat(-1e20f); }), false, true, false, false, INT64_MIN, -1e20f, false,
       "-1e+20"},
      {"float NaN", make([](KeParserVal &v) { v.setFloat(NAN); }), false, true, false, false, 0, NAN, false, "nan"},
      {"bool true", make([](KeParserVal &v) { v.setBool(true); }), true, false, true, false, 1, 0.0f, true, ""},
      {"bool false", make([](KeParserVal &v) { v.setBool(false); }), true, false, true, false, 0, 0.0f, false, ""},
      {"string 12abc", make([](KeParserVal &v) { v.setString("12abc"); }), false, false, false, true, 12, 12.0f, false, "12abc"},
      {"string abc", make([](KeParserVal &v) { v.setString("abc"); }), false, false, false, true, 0, 0.0f, false, "abc"},
      {"string 1", make([](KeParserVal &v) { v.setString("1"); }), false, false, false, true, 1, 1.0f, false, "1"},
      {"string spaced", make([](KeParserVal &v) { v.setString("  -3.5e1x"); }), false, false, false, true, -3, -35.0f, false,
       "  -3.5e1x"},
      {"string huge", make([](KeParserVal &v) { v.setString("99999999999999999999"); }), false, false, false, true, INT64_MAX,
       1e20f, false, "99999999999999999999"},
      {"string 1e400", make([](KeParserVal &v) { v.setString("1e400"); }), false, false, false, true, 1, INFINITY, false,
       "1e400"},
      {"string empty", make([](KeParserVal &v) { v.setString(""); }), false, false, false, true, 0, 0.0f, false, ""},
      {"dict", make([](KeParserVal &v) { v.member("a").setInt(1); }), false, false, false, false, 0, 0.0f, false, ""},
      {"array", make([](KeParserVal &v) { v.setElements(KeParserVal::Elements(2)); }), false, false, false, false, 0, 0.0f, false,
       ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.v.isNull());
    EXPECT_EQ(c.v.isInt(), c.isInt);
    EXPECT_EQ(c.v.isFloat(), c.isFloat);
    EXPECT_EQ(c.v.isBool(), c.isBool);
    EXPECT_EQ(c.v.isString(), c.isString);
    EXPECT_EQ(c.v.asInt64(), c.i);
    // NaN compares unequal even to itself, so an equality check could not pass for that row.
    if (isnan(c.f))
    {
      EXPECT_TRUE(isnan(c.v.asFloat()));
    }
    else
    {
      EXPECT_EQ(c.v.asFloat(), c.f);
    }
    EXPECT_EQ(c.v.asBool(), c.b);
    EXPECT_EQ(c.v.toString(), c.text);
  }
}

TEST(KeParserVal, StringsHoldAnyByte)
{
  const uint8_t raw[] = {'a', 0, 0xFF, '\n'};
  KeParserVal v;
  v.setString(raw, sizeof(raw));
  EXPECT_EQ(v.bytes(), KeBytes(raw, raw + sizeof(raw)));
  // The explicit length 4 is needed because building from the literal alone would stop at the
  // embedded NUL.
  EXPECT_EQ(v.toString(), std::string("a\0\xff\n", 4));
  // A null pointer yields an empty string, not a null handle: the kind is still string.
  v.setString(static_cast<const char *>(nullptr));
  EXPECT_TRUE(v.isString());
  EXPECT_TRUE(v.bytes().empty());
}

TEST(KeParserVal, CopiesShareStringsUntilReplaced)
{
  KeParserVal a;
  a.setString("one");
  // The copy gets its own value object, but both objects point at the same bytes.
  KeParserVal b(a);
  a.setString("two");
  EXPECT_EQ(text_of(b), "two"); // set in place: the copy sees it

  b.setInt(5); // a different kind ends the sharing for b only
  EXPECT_EQ(text_of(a), "two");
  EXPECT_EQ(b.asInt64(), 5);

  KeParserVal c = a;
  c.shareString(std::make_shared<KeBytes>(KeBytes{'x'})); // new storage for c only
  EXPECT_EQ(text_of(a), "two");
  EXPECT_EQ(text_of(c), "x");
}

TEST(KeParserVal, CopiesShareDictionariesAndArrays)
{
  KeParserVal doc;
  doc.member("list").setElements(KeParserVal::Elements(1));
  doc.member("n").setInt(1);
  KeParserVal copy = doc;

  // doc is already a dictionary, so the insertion goes into the entries that copy also points at;
  // the removal through copy travels the other way.
  doc.member("added").setBool(true);
  EXPECT_TRUE(copy.get("added").asBool());
  copy.remove("n");
  EXPECT_FALSE(doc.has("n"));

  // Even a handle copied out of the dictionary shares the array, so pushing to it grows the member
  // in doc from one element to two.
  KeParserVal list = doc.get("list");
  list.elements().push_back(KeParserVal());
  EXPECT_EQ(doc.get("list").elements().size(), 2u);

  // setEntries and setElements take a fresh copy: the sharing ends for that handle.
  KeParserVal fresh = doc;
  fresh.setEntries(doc.entries());
  fresh.member("only_fresh").setInt(3);
  EXPECT_FALSE(doc.has("only_fresh"));
  // ...but the members themselves still share their contents.
  fresh.member("list").elements().push_back(KeParserVal());
  // Two elements from before plus the one pushed through fresh.
  EXPECT_EQ(doc.get("list").elements().size(), 3u);
}

TEST(KeParserVal, DictionaryKeepsKeysSortedAndUnique)
{
  KeParserVal d;
  d.member("b").setInt(1);
  d.member("a").setInt(2);
  d.member("ab").setInt(3);
  d.member("\xff").setInt(4); // unsigned order: 0xFF after every ASCII key
  d.member("").setInt(5);
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"", "a", "ab", "b", "\xff"}));
  // An existing key returns its present member, so the value changes from 2 to 9 and the count
  // stays at five.
  d.member("a").setInt(9);
  EXPECT_EQ(d.entries().size(), 5u);
  EXPECT_EQ(d.get("a").asInt64(), 9);
  EXPECT_TRUE(d.has("ab"));
  EXPECT_FALSE(d.has("abc"));
  d.remove("ab");
  // Removing an absent key changes nothing.
  d.remove("zz");
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"", "a", "b", "\xff"}));
  EXPECT_EQ(d.get("b").asInt64(), 1);
}

TEST(KeParserVal, MemberTurnsOtherKindsIntoDictionaries)
{
  KeParserVal v;
  v.setInt(4);
  // The integer 4 is dropped when the handle becomes a dictionary. The reference is valid until
  // the next insertion into v.
  KeParserVal &m = v.member("k");
  EXPECT_TRUE(m.isNull());
  EXPECT_TRUE(v.isDict());
  EXPECT_EQ(keys_of(v), std::vector<std::string>{"k"});
}

TEST(KeParserVal, SettersReplaceOtherKinds)
{
  KeParserVal v;
  v.setBool(true);
  v.setInt(5); // a boolean given an integer becomes an integer
  EXPECT_FALSE(v.isBool());
  EXPECT_EQ(v.asInt64(), 5);

  KeParserVal i;
  i.setInt(3);
  KeParserVal t;
  t.setBool(true);
  i.assign(t); // an integer takes the boolean's integer reading and stays an integer
  EXPECT_FALSE(i.isBool());
  EXPECT_EQ(i.asInt64(), 1);

  KeParserVal b;
  b.setBool(false);
  b.assign(i); // a boolean refuses an integer: replaced by an integer
  EXPECT_FALSE(b.isBool());
  EXPECT_EQ(b.asInt64(), 1);

  KeParserVal n;
  // Assigning an empty handle makes the target null instead of leaving its old integer in place.
  b.assign(n);
  EXPECT_TRUE(b.isNull());
  b.assign(b);
  EXPECT_TRUE(b.isNull());
}

TEST(KeParserVal, ValueAssignRefusesOtherKinds)
{
  // These are bare value objects with no handle around them, so a refused assign shows up as false
  // with the old number kept. A handle reacts to that refusal by replacing its value object.
  KeParserVal::ValueF f(1.5f);
  KeParserVal::ValueI i(2);
  EXPECT_FALSE(f.assign(i));
  EXPECT_EQ(f.asFloat(), 1.5f);
  EXPECT_TRUE(i.assign(i));
  EXPECT_FALSE(i.assign(KeParserVal::Value::null()));
  EXPECT_EQ(i.asInt64(), 2);
}

TEST(KeParserVal, AssigningAMemberToItsOwnContainerIsSafe)
{
  KeParserVal d;
  d.member("inner").member("x").setInt(1);
  // The inner entries must be shared before the outer dictionary is released, or the source would
  // be gone halfway through. Afterwards "inner" itself has vanished and its "x" is at the top.
  d.assign(d.get("inner")); // the source lives inside the value being replaced
  EXPECT_EQ(keys_of(d), std::vector<std::string>{"x"});
  EXPECT_EQ(d.get("x").asInt64(), 1);

  KeParserVal a;
  a.setElements(KeParserVal::Elements(1));
  a.elements()[0].setString("s");
  a = a.elements()[0];
  EXPECT_EQ(text_of(a), "s");

  KeParserVal m;
  m.member("k").setInt(7);
  // The move has the same hazard: the member's value has to be taken out before the dictionary
  // that holds it is destroyed.
  m = std::move(m.member("k"));
  EXPECT_EQ(m.asInt64(), 7);
}

TEST(KeParserVal, WritesToMissingContainersGoNowhere)
{
  KeParserVal v;
  v.setInt(1);
  // An integer has no entries, so this lands in a scratch list that the next call empties; the
  // check below therefore sees nothing.
  v.entries().emplace_back("x", KeParserVal());
  v.elements().emplace_back();
  EXPECT_TRUE(v.entries().empty());
  EXPECT_TRUE(KeParserVal().entries().empty());
  EXPECT_TRUE(KeParserVal().elements().empty());
  EXPECT_TRUE(KeParserVal().get("x").isNull());
}

TEST(KeParserVal, ParseStringOfEmptyTextFailsAndKeepsRoot)
{
  KeJson json;
  // A known root value makes it visible that a failed read leaves the root untouched.
  json.root.setInt(3);
  EXPECT_FALSE(json.parseString(""));
  EXPECT_FALSE(json.parseBytes({}));
  EXPECT_EQ(json.root.asInt64(), 3);
}

// Many threads copy, read and release one shared tree: the counts are atomic.
TEST(KeParserVal, TreesAreCopiedAndReleasedOnManyThreads)
{
  KeParserVal doc;
  for (int i = 0; i < 50; ++i)
  {
    // The reference stays good for the loop body because the calls below insert into the entry's
    // own dictionary, not into doc.
    KeParserVal &entry = doc.member("k" + std::to_string(i));
    entry.member("name").setString("file" + std::to_string(i));
    entry.member("list").setElements(KeParserVal::Elements(3));
  }
  std::atomic<int64_t> seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back(
        [&doc, &seen]
        {
          for (int round = 0; round < 200; ++round)
          {
            // Copying and releasing the handle changes only the shared reference counts; the
            // threads never modify the contents, so they need no lock.
            KeParserVal copy = doc;
            std::vector<KeParserVal> parts;
            for (const auto &e : copy.entries())
              parts.push_back(e.second.get("name"));
            int64_t n = 0;
            for (const KeParserVal &p : parts)
              n += int64_t(p.bytes().size());
            seen += n;
          }
        });
  // All threads must finish before the total is read and before doc and seen, which they hold by
  // reference, go out of scope.
  for (std::thread &t : threads)
    t.join();
  // Ten names of 5 bytes ("file0" to "file9") and forty of 6 make 290 bytes a round, so 8 threads
  // of 200 rounds must total 464000.
  int64_t perRound = 0;
  for (const auto &e : doc.entries())
    perRound += int64_t(e.second.get("name").bytes().size());
  EXPECT_EQ(seen.load(), perRound * 8 * 200);
}
