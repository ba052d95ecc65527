/*
 * Tests UUID generation, formatting and parsing, using Python's uuid module as an independent
 * reference. The helpers read the clock and pull the time out of a generated id, so the tests can
 * bracket it between two clock readings and check the sort order. The failure test takes away free
 * descriptors for the length of a scope, which makes opening the random device fail. Output arrays
 * are filled with a known byte beforehand to show that failing calls do not touch them.
 */
#include "prog/engine/coreUtil/uuid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <set>

#include "prog/engine/coreUtil/hashTestUtil.h"

namespace
{
// Rounds down to whole milliseconds as the generator does; a rounded-up reading could be greater
// than the time in an id made right after it.
int64_t now_msec()
{
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string text_of(const uint8_t *u)
{
  char buf[UUID_TEXT_LENGTH + 1];
  EXPECT_EQ(uuid_to_string(u, buf, sizeof(buf)), UUID_TEXT_LENGTH);
  return buf;
}

// Reads the first six bytes as a big-endian number: 01 8F 3A 4B 5C 6D gives 0x018F3A4B5C6D.
int64_t time_field(const uint8_t *u)
{
  int64_t t = 0;
  for (int i = 0; i < 6; ++i)
    t = t << 8 | u[i];
  return t;
}

// Lowers the soft descriptor limit so that no new descriptor can be opened, and
// puts it back afterwards.
class NoFreeDescriptors
{
public:
  // open returns the lowest free number, and the limit is one more than the highest number
  // allowed. With 0, 1 and 2 in use the probe is 3, and a soft limit of 3 then refuses the next
  // open, while descriptors already open keep working.
  NoFreeDescriptors()
  {
    getrlimit(RLIMIT_NOFILE, &saved);
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(probe);
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(probe);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }

private:
  rlimit saved;
};
} // namespace

TEST(Uuid, GeneratedUuidsAreVersion7WithTheClockInFront)
{
  constexpr int COUNT = 300;
  std::vector<std::array<uint8_t, UUID_BYTES>> ids(COUNT);
  std::string texts;
  std::set<std::string> distinct;
  for (auto &id : ids)
  {
    int64_t before = now_msec();
    ASSERT_TRUE(uuid_generate_v7(id.data()));
    int64_t after = now_msec();
    EXPECT_GE(time_field(id.data()), before);
    EXPECT_LE(time_field(id.data()), after);

    std::string t = text_of(id.data());
    EXPECT_EQ(t[14], '7') << t;
    // Character 19 is the high digit of byte 8. Its top two bits are fixed to 10, which leaves 8,
    // 9, a or b.
    EXPECT_NE(strchr("89ab", t[19]), nullptr) << t;
    texts += t + "\n";
    distinct.insert(t);
  }
  EXPECT_EQ(distinct.size(), size_t(COUNT));

  // Python's uuid module reads the same version, variant and time.
  testutil::ProcessResult r = testutil::run_python("import sys, uuid\n"
                                                   "for t in sys.stdin.read().split():\n"
                                                   "    u = uuid.UUID(t)\n"
                                                   "    print(u.version, u.variant == uuid.RFC_4122, u.int >> 80, str(u) == t)\n",
                                                   {}, texts);
  ASSERT_EQ(r.exitCode, 0);
  size_t start = 0;
  for (auto &id : ids)
  {
    size_t nl = r.out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    // Shifting the 128-bit value right by 80 leaves the upper 48 bits, which are the time field.
    EXPECT_EQ(r.out.substr(start, nl - start), "7 True " + std::to_string(time_field(id.data())) + " True");
    start = nl + 1;
  }
}

TEST(Uuid, UuidsFromLaterMillisecondsSortAfterEarlierOnes)
{
  // Within one millisecond the order is random; across milliseconds the text order
  // (and the byte order) follows the clock.
  // Runs until the ids span twenty clock steps, not for a fixed time: a loaded machine
  // may stall the loop for longer than any such time right after the first id.
  std::vector<std::string> texts;
  std::vector<int64_t> times;
  int steps = 0;
  const int64_t giveUp = now_msec() + 30000;
  while (steps < 20 && now_msec() < giveUp)
  {
    uint8_t id[UUID_BYTES];
    ASSERT_TRUE(uuid_generate_v7(id));
    texts.push_back(text_of(id));
    times.push_back(time_field(id));
    // Counts changes of the millisecond between neighbouring ids, so several ids within one
    // millisecond add no step.
    if (times.size() > 1 && times.back() != times[times.size() - 2])
      steps++;
  }
  ASSERT_GT(times.back(), times.front());
  for (size_t i = 1; i < texts.size(); ++i)
  {
    ASSERT_GE(times[i], times[i - 1]);
    if (times[i] > times[i - 1])
    {
      ASSERT_GT(texts[i], texts[i - 1]);
    }
  }
}

TEST(Uuid, MissingRandomDeviceIsAnErrorResultNotAnException)
{
  uint8_t id[UUID_BYTES];
  memset(id, 0xAB, sizeof(id));
  // Starts as true so that the check for false below proves the call really returned false.
  bool made = true;
  {
    // The inner scope puts the limit back before the last call, which needs a descriptor again.
    NoFreeDescriptors limit;
    EXPECT_NO_THROW(made = uuid_generate_v7(id));
  }
  EXPECT_FALSE(made);
  for (uint8_t b : id)
    EXPECT_EQ(b, 0xAB);
  EXPECT_TRUE(uuid_generate_v7(id)); // works again once descriptors are free
}

TEST(Uuid, ToStringNeedsRoomForTheNul)
{
  const uint8_t id[UUID_BYTES] = {0x01, 0x8f, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0, 0x01};
  char buf[40];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(uuid_to_string(id, buf, 36), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(uuid_to_string(id, buf, 37), 36);
  EXPECT_STREQ(buf, "018f3a4b-5c6d-7e8f-9aab-bccddeeff001");
}

TEST(Uuid, FromStringReadsCanonicalTextInEitherCase)
{
  const uint8_t expected[UUID_BYTES] = {0x01, 0x8f, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f,
                                        0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0, 0x01};
  for (const char *text : {"018f3a4b-5c6d-7e8f-9aab-bccddeeff001", "018F3A4B-5C6D-7E8F-9AAB-BCCDDEEFF001"})
  {
    uint8_t out[UUID_BYTES] = {};
    EXPECT_TRUE(uuid_from_string(text, int(strlen(text)), out)) << text;
    EXPECT_EQ(memcmp(out, expected, sizeof(out)), 0) << text;
  }

  // These cover wrong dash characters, missing and shifted dashes, texts one character too short
  // or too long, and characters that are not hexadecimal.
  const char *rejected[] = {
      "018f3a4b_5c6d-7e8f-9aab-bccddeeff001", "018f3a4b-5c6d:7e8f-9aab-bccddeeff001", "018f3a4b-5c6d-7e8f-9aab bccddeeff001",
      "018f3a4b5c6d7e8f9aabbccddeeff001",     "018f3a4b-5c6d-7e8f-9aab-bccddeeff00",  "018f3a4b-5c6d-7e8f-9aab-bccddeeff0011",
      "018f3a4b-5c6d-7e8f-9aab-bccddeeff00g", "{18f3a4b-5c6d-7e8f-9aab-bccddeeff001", "018f3a4b-5c6d-7e8f-9aab-bccddeeff0 1",
      "018f3a4b-5c6-d7e8f-9aab-bccddeeff001",
  };
  for (const char *text : rejected)
  {
    uint8_t out[UUID_BYTES];
    memset(out, 0x5A, sizeof(out));
    EXPECT_FALSE(uuid_from_string(text, int(strlen(text)), out)) << text;
    for (uint8_t b : out)
      ASSERT_EQ(b, 0x5A) << text;
  }
  uint8_t out[UUID_BYTES];
  // The text itself is valid in both calls; the length alone must cause the rejection.
  EXPECT_FALSE(uuid_from_string("018f3a4b-5c6d-7e8f-9aab-bccddeeff001", -36, out));
  EXPECT_FALSE(uuid_from_string("018f3a4b-5c6d-7e8f-9aab-bccddeeff001", 35, out));
}

TEST(Uuid, TextRoundTripsAndMatchesPython)
{
  std::string input;
  std::vector<std::string> texts;
  for (uint32_t seed = 1; seed <= 64; ++seed)
  {
    // The multiplier is odd, so the product modulo 2^32 differs for all 64 seeds.
    std::string bytes = hashtest::test_bytes(UUID_BYTES, seed * 2654435761u);
    const uint8_t *u = reinterpret_cast<const uint8_t *>(bytes.data());
    texts.push_back(text_of(u));
    // Python gets the raw bytes as plain hexadecimal, so its dashed text is made independently of
    // uuid_to_string.
    input += hashtest::to_hex(u, UUID_BYTES) + "\n";

    uint8_t back[UUID_BYTES];
    ASSERT_TRUE(uuid_from_string(texts.back().c_str(), UUID_TEXT_LENGTH, back));
    ASSERT_EQ(memcmp(back, u, UUID_BYTES), 0);
  }
  testutil::ProcessResult r = testutil::run_python(
      "import sys, uuid\nfor h in sys.stdin.read().split():\n    print(uuid.UUID(bytes=bytes.fromhex(h)))\n", {}, input);
  ASSERT_EQ(r.exitCode, 0);
  std::string ours;
  for (const std::string &t : texts)
    ours += t + "\n";
  EXPECT_EQ(r.out, ours);
}
