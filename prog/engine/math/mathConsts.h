// The geometry library's constant objects: NaN patterns, identity and zero
// matrices and unit boxes. All are constant-initialised, so they hold their
// values before any code (static initialisers included) runs.
#pragma once

#include <bit>
#include <stdint.h>

#include "prog/engine/math/mathTypes.h"
#include "prog/engine/math/matrix44.h"
#include "prog/engine/math/shapes.h"

inline constexpr uint32_t FLOAT_QNAN_BITS = 0xFFFFFFFFu;
inline constexpr uint32_t FLOAT_SNAN_BITS = 0xFFBFFFFFu;
inline constexpr uint64_t DOUBLE_QNAN_BITS = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t DOUBLE_SNAN_BITS = 0xFFF7FFFFFFFFFFFFull;
inline constexpr float FLOAT_QNAN = std::bit_cast<float>(FLOAT_QNAN_BITS);
inline constexpr float FLOAT_SNAN = std::bit_cast<float>(FLOAT_SNAN_BITS);
inline constexpr double DOUBLE_QNAN = std::bit_cast<double>(DOUBLE_QNAN_BITS);
inline constexpr double DOUBLE_SNAN = std::bit_cast<double>(DOUBLE_SNAN_BITS);

inline constexpr TMatrix TMATRIX_IDENT = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}};
inline constexpr TMatrix TMATRIX_ZERO = {};
inline constexpr TMatrix44 TMATRIX44_IDENT = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
inline constexpr TMatrix44 TMATRIX44_ZERO = {};
inline constexpr DMatrix44 DMATRIX44_IDENT = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
inline constexpr DMatrix44 DMATRIX44_ZERO = {};

inline constexpr Box3 BOX3_CENTERED_UNIT = {{{-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}}};
inline constexpr IBBox2 IBBOX2_UNIT = {{{0, 0}, {1, 1}}};
inline constexpr IBBox3 IBBOX3_UNIT = {{{0, 0, 0}, {1, 1, 1}}};
inline constexpr IBBox4 IBBOX4_UNIT = {{{0, 0, 0, 0}, {1, 1, 1, 1}}};
inline constexpr BBox2 BBOX2_UNIT = {{{0, 0}, {1, 1}}};
inline constexpr BBox4 BBOX4_UNIT = {{{0, 0, 0, 0}, {1, 1, 1, 1}}};
// The fourth lane of each corner is padding (0).
inline constexpr BBox3Vec4 BBOX3_UNIT_VEC4 = {{{0, 0, 0, 0}, {1, 1, 1, 0}}};
