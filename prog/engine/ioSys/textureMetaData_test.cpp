/*
 * Checks the texture-name codec from both sides: strings go through decode and the resulting
 * fields are compared, and records go through encode or a DataBlock and back. Several tests reuse
 * one record and one output string, so they also rely on decode dropping what the previous name
 * set. Refused input is checked by its null or zero result and, in places, by the exact line
 * LogCapture recorded.
 */
#include "prog/engine/ioSys/textureMetaData.h"

#include <gtest/gtest.h>
#include <string>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/logCapture.h"

namespace
{
TEST(TextureMetaData, PlainNamesAndDefaults)
{
  TextureMetaData t;
  DynString out;
  EXPECT_STREQ(t.decode("tex.dds", &out), "tex.dds");
  EXPECT_TRUE(t.isDefault());
  EXPECT_STREQ(t.encode("tex.dds", &out), "tex.dds");
  EXPECT_STREQ(t.decode("tex?", &out), "tex");
  EXPECT_TRUE(t.isDefault());
  EXPECT_EQ(t.texFilterCode(), 2u);
  EXPECT_EQ(t.mipFilterCode(), 3u);
}

TEST(TextureMetaData, DecodeTable)
{
  struct Case
  {
    // The letter l is refused after F but accepted after M, because linear is a mip filter only.
    const char *name;
    bool ok;
  } cases[] = {{"a?Fp", true}, {"a?Fl", false}, {"a?Ml", true},  {"a?Ms", false},     {"a?Awc", true}, {"a?Ax", false},
               {"a?B00ff00ff", true}, {"a?B00ff", false}, {"a?Na8", true}, {"a?Nd0", false}, {"a?Q", false}, {"a?K", false}};
  LogCapture log;
  for (const Case &c : cases)
  {
    TextureMetaData t;
    DynString out;
    EXPECT_EQ(t.decode(c.name, &out) != nullptr, c.ok) << c.name;
  }
  // The position counts from the "?" at 0, so F is 1 and the refused l is 2.
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "invalid file string <?Fl> at 2"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "error while decoding string a?Fl"));
}

TEST(TextureMetaData, DecodedFields)
{
  TextureMetaData t;
  DynString out;
  t.decode("a?Fp", &out);
  EXPECT_EQ(t.texFilterMode, unsigned(TextureMetaData::FILT_POINT));
  EXPECT_FALSE(t.isDefault());
  // An axis without a letter repeats the one before it: w sets U to 0, c sets V to 2, and W
  // follows with 2.
  t.decode("a?Awc", &out);
  EXPECT_EQ(t.addrU, 0u);
  EXPECT_EQ(t.addrV, 2u);
  EXPECT_EQ(t.addrW, 2u);
  t.decode("a?Awcm", &out);
  EXPECT_EQ(t.addrW, 1u);
  t.decode("a?Q2", &out);
  EXPECT_EQ(t.hqMip, 2u);
  EXPECT_EQ(t.mqMip, 2u);
  EXPECT_EQ(t.lqMip, 2u);
  t.decode("a?Q0-3", &out);
  EXPECT_EQ(t.hqMip, 0u);
  EXPECT_EQ(t.mqMip, 3u);
  EXPECT_EQ(t.lqMip, 3u);
  t.decode("a?B00ff00ff", &out);
  EXPECT_EQ(t.borderColor.u, 0x00ff00ffu);
  t.decode("a?Na8", &out);
  EXPECT_EQ(t.aniFunc, unsigned(TextureMetaData::AFUNC_ABS));
  EXPECT_EQ(t.anisotropy, 8);
  // Filter codes are not the enum values: FILT_POINT is 4, yet its code is 1.
  t.decode("a?FpMn", &out);
  EXPECT_EQ(t.texFilterCode(), 1u);
  EXPECT_EQ(t.mipFilterCode(), 1u);
  EXPECT_EQ(TextureMetaData::addrModeCode(4), 5u);
  for (uint32_t v : {5u, 6u, 7u, 100u})
    EXPECT_EQ(TextureMetaData::addrModeCode(v), 0u);
}

TEST(TextureMetaData, EncodeBack)
{
  TextureMetaData t;
  DynString out;
  t.decode("a?T0Z0P1", &out);
  EXPECT_STREQ(t.encode("a", &out), "a?T0Z0P1");
  t.decode("a?Sbase_tex", &out);
  EXPECT_STREQ(t.baseTex, "base_tex");
  // The record stops being default, but encode has no code to write for it, so a bare "?" remains.
  // It also shows that the earlier T, Z, P and S codes are gone.
  t.decode("a?<", &out);
  EXPECT_FALSE(t.isDefault());
  EXPECT_STREQ(t.encode("a", &out), "a?");

  TextureMetaData c;
  c.addrU = c.addrV = c.addrW = TextureMetaData::ADDR_CLAMP;
  // The colour is left out while the axes clamp and written once they use border.
  c.borderColor.u = 0xFF000000u;
  EXPECT_STREQ(c.encode("x", &out), "x?Ac");
  c.addrU = c.addrV = c.addrW = TextureMetaData::ADDR_BORDER;
  EXPECT_STREQ(c.encode("x", &out), "x?Bff000000Ab");

  TextureMetaData bad;
  bad.anisotropy = 40;
  EXPECT_EQ(bad.encode("x", &out), nullptr);
}

TEST(TextureMetaData, FindBaseTexName)
{
  const char *name = "tex?FpSbase";
  // The result points into the passed name itself: "tex?FpS" takes 7 characters, so the base name
  // starts at index 7.
  EXPECT_EQ(TextureMetaData::findBaseTexName(name), name + 7);
  EXPECT_EQ(TextureMetaData::findBaseTexName("tex"), nullptr);
  EXPECT_EQ(TextureMetaData::findBaseTexName("tex?"), nullptr);
  EXPECT_EQ(TextureMetaData::findBaseTexName("tex?Fp"), nullptr);
  LogCapture log;
  EXPECT_EQ(TextureMetaData::findBaseTexName("tex?FxSbase"), nullptr);
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "invalid file string <tex?FxSbase> at 5"));
}

TEST(TextureMetaData, AnisotropyAloneWritesMulAndReadsBackMul)
{
  TextureMetaData t;
  t.anisotropy = 4;
  DynString out;
  EXPECT_STREQ(t.encode("a", &out), "a?Nm4");
  DataBlock b;
  t.write(b);
  EXPECT_STREQ(b.getStr("aniFunc", nullptr), "mul");
  EXPECT_EQ(b.getInt("anisotropy", 0), 4);
  TextureMetaData r;
  // No sub-block is called "none", so the values come from the block itself.
  r.read(b, "none");
  EXPECT_EQ(r.aniFunc, unsigned(TextureMetaData::AFUNC_MUL));
  EXPECT_EQ(r.anisotropy, 4);
}

TEST(TextureMetaData, BlockRoundTripWithSubBlockPrecedence)
{
  TextureMetaData t;
  DynString out;
  ASSERT_NE(t.decode("a?FpMnB11223344AbcwQ1-2-4Nd4U03T0Z0P1X1RV0800Sbase", &out), nullptr);
  DataBlock b;
  t.write(b);
  TextureMetaData r;
  r.read(b, "none");
  EXPECT_TRUE(r.sameAs(t)) << t.encode("a", &out) << " vs " << r.encode("a", &out);
  DataBlock outer;
  outer.setInt("hqMip", 3);
  // The sub-block's 1 must win over the outer 3; a missing sub-block falls back to 3.
  outer.addNewBlock("sub")->setInt("hqMip", 1);
  r.read(outer, "sub");
  EXPECT_EQ(r.hqMip, 1u);
  r.read(outer, "missing");
  EXPECT_EQ(r.hqMip, 3u);
}

TEST(TextureMetaData, ModeNames)
{
  LogCapture log;
  EXPECT_EQ(TextureMetaData::addrModeFromName("CLAMP", 0), 2u);
  EXPECT_EQ(TextureMetaData::addrModeFromName(nullptr, 3), 3u);
  // The default serves a null name only; an unknown name gives 0, not the 3 passed in.
  EXPECT_EQ(TextureMetaData::addrModeFromName("bogus", 3), 0u);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "invalid addressing mode <bogus>"));
  EXPECT_EQ(TextureMetaData::filterModeFromName("linear", 0, true), 5u);
  EXPECT_EQ(TextureMetaData::filterModeFromName("linear", 4, false), 0u);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "invalid filtering mode <linear> for tex"));
  EXPECT_EQ(TextureMetaData::filterModeFromName("Smooth", 0, false), 1u);
}
} // namespace

namespace
{
TEST(TextureMetaData, CodeNumbersSaturate)
{
  TextureMetaData t;
  DynString out;
  ASSERT_NE(t.decode("a?Q99999999999999999999-3U99999999999999999", &out), nullptr);
  // These fields are 4 bits wide, so 15 is the most they hold. Oversized anisotropy makes decode
  // fail instead.
  EXPECT_EQ(t.hqMip, 15u);
  EXPECT_EQ(t.lqMip, 15u);
  EXPECT_EQ(t.stubTexIdx, 15u);
  LogCapture log;
  EXPECT_EQ(t.decode("a?Nm99999999999999999999", &out), nullptr); // anisotropy above 16 is invalid
}
} // namespace
