/*
 * Checks ParamRecordChecks against a rule written out condition by condition. A test builds
 * records with rec, asks plain_rule for the verdict, and passes the run to check_both, which
 * compares copyAndCheck with copyAndCheckPortable, verifies the copied bytes and repeats the check
 * in place. A run passes when all its records do. The first test puts edge records alone and at
 * chosen places of a longer run, the second walks a grid of limits, types, values and ids, and the
 * third draws random runs.
 */
#include "prog/engine/ioSys/dataBlock/blkParamCheck.h"

#include <gtest/gtest.h>

#include <random>
#include <string.h>
#include <vector>

namespace
{
using Param = DataBlock::Param;

// Packs a record: the type takes the top byte and the id the low 24 bits. The id is masked, so a
// random 32-bit id cannot spill into the type.
Param rec(uint32_t id, uint32_t type, uint32_t v)
{
  return Param{(type << 24) | (id & 0xFFFFFFu), v};
}

// The rule written out plainly, one condition per line.
bool plain_rule(const Param &r, uint32_t total, uint32_t d, uint32_t string_end)
{
  const uint32_t id = r.nameId(), type = r.type();
  if (id >= total && id != DataBlock::UNNAMED_PARAM_ID)
    return false;
  if (type == DataBlock::TYPE_NONE || type >= DataBlock::TYPE_COUNT)
    return false;
  // The top bit of a string value selects the limit. With it set, the low 31 bits must be below
  // total, as a name id must; otherwise the value is an offset below string_end.
  if (type == DataBlock::TYPE_STRING)
    return r.v & 0x80000000u ? (r.v & 0x7FFFFFFFu) < total : r.v < string_end;
  // The sum is widened to 64 bits. An INT64 at 0xFFFFFFFC would wrap to 4 in 32 bits and pass,
  // while here it gives 0x100000004 and fails.
  if (DataBlock::isDataAreaType(int(type)))
    return uint64_t(r.v) + DataBlock::typeValueSize(int(type)) <= d;
  return true;
}

// Both paths over the records, which are also copied exactly.
bool check_both(const std::vector<Param> &recs, const ParamRecordChecks &c)
{
  std::vector<Param> a(recs.size()), b(recs.size());
  const bool vec = c.copyAndCheck(a.data(), recs.data(), recs.size());
  const bool portable = c.copyAndCheckPortable(b.data(), recs.data(), recs.size());
  EXPECT_EQ(vec, portable);
  for (size_t i = 0; i < recs.size(); i++)
  {
    EXPECT_EQ(memcmp(&a[i], &recs[i], 8), 0) << i;
    EXPECT_EQ(memcmp(&b[i], &recs[i], 8), 0) << i;
  }
  // Source and destination may be the same array, so the verdict must not change when the records
  // are checked where they lie.
  std::vector<Param> inPlace = recs;
  EXPECT_EQ(c.copyAndCheck(inPlace.data(), inPlace.data(), inPlace.size()), vec);
  return vec;
}
} // namespace

TEST(BlkParamCheck, EdgeRecordsFollowTheRuleAtEveryPosition)
{
  // With these limits id 4 passes and 5 does not, a string offset passes at 19 and fails at 20,
  // and a 48-byte TM fits at 16 but not at 17.
  const uint32_t total = 5, d = 64, stringEnd = 20;
  const ParamRecordChecks c(total, d, stringEnd);
  const Param cases[] = {
      rec(0, DataBlock::TYPE_INT, 0xFFFFFFFFu),
      rec(4, DataBlock::TYPE_REAL, 0x80000000u),
      rec(5, DataBlock::TYPE_INT, 1),
      rec(0xFFFFFF, DataBlock::TYPE_INT, 1),
      rec(0xFFFFFE, DataBlock::TYPE_INT, 1),
      rec(0, DataBlock::TYPE_NONE, 0),
      rec(0, 14, 0),
      rec(0, 15, 0),
      rec(0, 16, 0),
      rec(0, 31, 0),
      rec(0, 32, 0),
      rec(0, 0x81, 0),
      rec(0, 0xFF, 0),
      rec(0, DataBlock::TYPE_STRING, 19),
      rec(0, DataBlock::TYPE_STRING, 20),
      rec(0, DataBlock::TYPE_STRING, 0x7FFFFFFFu),
      rec(0, DataBlock::TYPE_STRING, 0x80000004u),
      rec(0, DataBlock::TYPE_STRING, 0x80000005u),
      rec(0, DataBlock::TYPE_STRING, 0xFFFFFFFFu),
      rec(0, DataBlock::TYPE_POINT3, 52),
      rec(0, DataBlock::TYPE_POINT3, 53),
      rec(0, DataBlock::TYPE_TM, 16),
      rec(0, DataBlock::TYPE_TM, 17),
      rec(0, DataBlock::TYPE_INT64, 0xFFFFFFFCu),
      rec(0, DataBlock::TYPE_IPOINT4, 48),
      rec(0, DataBlock::TYPE_IPOINT4, 0x80000000u),
      rec(0, DataBlock::TYPE_BOOL, 7),
      rec(0, DataBlock::TYPE_E3DCOLOR, 0xFFFFFFFFu),
  };
  const Param good = rec(1, DataBlock::TYPE_INT, 3);
  for (const Param &r : cases)
  {
    const bool expected = plain_rule(r, total, d, stringEnd);
    // Alone, and inside runs long enough for the vector path, at its lanes and in the tail.
    EXPECT_EQ(check_both({r}, c), expected) << r.nameIdAndType << " " << r.v;
    for (size_t at : {size_t(0), size_t(7), size_t(8), size_t(15), size_t(16), size_t(31), size_t(33), size_t(36)})
    {
      // The other 36 records are valid, so the verdict on the run hangs on the one record placed
      // at this position.
      std::vector<Param> run(37, good);
      run[at] = r;
      EXPECT_EQ(check_both(run, c), expected) << r.nameIdAndType << " " << r.v << " at " << at;
    }
  }
}

TEST(BlkParamCheck, SmallDataAreasAndNoNamesOrStrings)
{
  struct Case
  {
    uint32_t total, d, stringEnd;
  };
  // The last two data sizes sit around the 48 bytes of a TM: at offset 0 it fails with 47 and fits
  // with 48. The row of maximum values exercises sums near the 32-bit limit.
  const Case cases[] = {{0, 0, 0}, {1, 7, 0}, {0, 8, 8}, {0xFFFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu}, {3, 47, 1}, {3, 48, 48}};
  for (const Case &k : cases)
  {
    const ParamRecordChecks c(k.total, k.d, k.stringEnd);
    for (uint32_t type = 0; type < 20; type++)
      for (uint32_t v : {0u, 1u, 7u, 8u, 40u, 0x7FFFFFFFu, 0x80000000u, 0x80000002u, 0xFFFFFFF0u, 0xFFFFFFFFu})
        for (uint32_t id : {0u, 2u, 0xFFFFFEu, 0xFFFFFFu})
        {
          const Param r = rec(id, type, v);
          std::vector<Param> run(20, rec(0xFFFFFF, DataBlock::TYPE_BOOL, 1));
          run[17] = r;
          EXPECT_EQ(check_both(run, c), plain_rule(r, k.total, k.d, k.stringEnd))
              << k.total << " " << k.d << " " << k.stringEnd << " type " << type << " v " << v << " id " << id;
        }
  }
}

TEST(BlkParamCheck, RandomRunsAgreeWithThePlainRule)
{
  // The fixed seed gives the same records on each run, so the round number printed on failure is
  // enough to find a case again.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 300; round++)
  {
    const uint32_t total = rng() % 64, d = rng() % 200, stringEnd = d ? rng() % (d + 1) : 0;
    const ParamRecordChecks c(total, d, stringEnd);
    // The length may be 0; expected then stays true, so an empty run has to pass.
    std::vector<Param> recs(rng() % 70);
    bool expected = true;
    for (Param &r : recs)
    {
      // Mostly plausible values so that runs often pass, now and then anything at all.
      const uint32_t type = rng() % 8 ? 1 + rng() % 13 : rng() % 256;
      // The modulus is total + 1, so the first id out of range also turns up regularly.
      const uint32_t id = rng() % 16 ? rng() % (total + 1) : rng();
      uint32_t v = rng() % 16 ? rng() % (d + 8) : rng();
      if (type == DataBlock::TYPE_STRING && rng() % 2)
        v = 0x80000000u | (rng() % (total + 2));
      r = rec(rng() % 50 ? id : 0xFFFFFF, type, v);
      expected = plain_rule(r, total, d, stringEnd) && expected;
    }
    EXPECT_EQ(check_both(recs, c), expected) << round;
  }
}
