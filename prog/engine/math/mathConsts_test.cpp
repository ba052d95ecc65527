/*
 * Checks the shared math constants: the NaN values by bit pattern, because a NaN never compares
 * equal even to itself, the matrices element by element, and the boxes by a sample of their
 * limits. One sum of matrix elements is taken during static initialisation and checked later
 * inside a test, which shows that the constants can be read that early.
 */
#include "prog/engine/math/mathConsts.h"

#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

namespace
{
// Bits must be as wide as T, because sizeof(b) bytes are read from v. memcpy avoids the aliasing
// violation of a pointer cast.
template <typename T, typename Bits> Bits bits_of(T v)
{
  Bits b;
  memcpy(&b, &v, sizeof(b));
  return b;
}

// Read at static-initialisation time: constants must already hold their values.
const float staticIdentityDiagonal = TMATRIX_IDENT.m[0][0] + TMATRIX44_IDENT.m[3][3] + float(DMATRIX44_IDENT.m[1][1]);
} // namespace

TEST(MathConsts, NanPatterns)
{
  EXPECT_EQ((bits_of<float, uint32_t>(FLOAT_QNAN)), 0xFFFFFFFFu);
  // Differs from the quiet pattern only in the top mantissa bit (bit 22), which is clear.
  EXPECT_EQ((bits_of<float, uint32_t>(FLOAT_SNAN)), 0xFFBFFFFFu);
  EXPECT_EQ((bits_of<double, uint64_t>(DOUBLE_QNAN)), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ((bits_of<double, uint64_t>(DOUBLE_SNAN)), 0xFFF7FFFFFFFFFFFFull);
  EXPECT_TRUE(isnan(FLOAT_QNAN) && isnan(FLOAT_SNAN) && isnan(DOUBLE_QNAN) && isnan(DOUBLE_SNAN));
}

TEST(MathConsts, MatricesAndBoxes)
{
  // 1 + 1 + 1; a matrix not yet initialised when the static was computed would have lowered the
  // sum.
  EXPECT_EQ(staticIdentityDiagonal, 3.0f);
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 3; r++)
    {
      EXPECT_EQ(TMATRIX_IDENT.m[c][r], c == r ? 1.0f : 0.0f);
      EXPECT_EQ(TMATRIX_ZERO.m[c][r], 0.0f);
    }
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
    {
      EXPECT_EQ(TMATRIX44_IDENT.m[r][c], r == c ? 1.0f : 0.0f);
      EXPECT_EQ(DMATRIX44_IDENT.m[r][c], r == c ? 1.0 : 0.0);
      EXPECT_EQ(TMATRIX44_ZERO.m[r][c], 0.0f);
      EXPECT_EQ(DMATRIX44_ZERO.m[r][c], 0.0);
    }
  EXPECT_EQ(BOX3_CENTERED_UNIT.lim[0].y, -0.5f);
  EXPECT_EQ(BOX3_CENTERED_UNIT.lim[1].z, 0.5f);
  EXPECT_EQ(IBBOX2_UNIT.lim[1].y, 1);
  EXPECT_EQ(IBBOX3_UNIT.lim[0].z, 0);
  EXPECT_EQ(IBBOX4_UNIT.lim[1].w, 1);
  EXPECT_EQ(BBOX2_UNIT.lim[1].x, 1.0f);
  EXPECT_EQ(BBOX4_UNIT.lim[1].w, 1.0f);
  EXPECT_EQ(BBOX3_UNIT_VEC4.lim[1][2], 1.0f);
  EXPECT_EQ(alignof(BBox3Vec4), 16u);
  EXPECT_EQ(sizeof(BBox3Vec4), 32u);
}
