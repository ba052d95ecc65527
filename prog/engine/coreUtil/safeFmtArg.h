// One typed argument of the engine's printf-style formatter: every conversion is
// matched against the type actually passed, so a bad format never reads garbage.
#pragma once

#include <stdint.h>
#include <type_traits>

#include "prog/engine/math/mathTypes.h"

// The code decides which union member of SafeFmtArg is live: i for SFAT_INT, d for SFAT_DOUBLE, c
// for SFAT_E3DCOLOR and p for all the others.
enum SafeFmtArgType : int32_t
{
  SFAT_CSTR = 1,
  SFAT_WSTR = 2,
  SFAT_INT = 3,
  SFAT_DOUBLE = 4,
  SFAT_E3DCOLOR = 5,
  SFAT_PTR = 6,
  SFAT_COLOR4 = 7,
  SFAT_COLOR3 = 8,
  SFAT_POINT2 = 9,
  SFAT_POINT3 = 10,
  SFAT_POINT4 = 11,
  SFAT_IPOINT2 = 12,
  SFAT_IPOINT3 = 13,
  SFAT_IPOINT4 = 14,
  SFAT_TMATRIX = 15,
  SFAT_BBOX2 = 16,
  SFAT_BBOX3 = 17,
  SFAT_IBBOX2 = 18,
  SFAT_IBBOX3 = 19,
  SFAT_OBJECT = 20,
};

// A value that renders itself (type code 20).
class ISafeFmtObject
{
public:
  // Writes at most *room characters at dst and lowers *room by the count stored.
  virtual void print(char *dst, int *room) const = 0;
  // The size of the full text, whatever room a caller has, so that a length count agrees with what
  // print stores into a large enough buffer.
  virtual int length() const = 0;

protected:
  // Protected and not virtual: nobody can delete an object through this interface, which fits an
  // argument that only borrows it.
  ~ISafeFmtObject() = default;
};

// Owns nothing. Strings, vectors, matrices and objects are held by address, so the original must
// outlive the record; a temporary lasts only to the end of the full expression that builds it.
struct SafeFmtArg
{
  int32_t type;
  union
  {
    int64_t i;
    double d;
    const void *p;
    uint32_t c;
  } value;

  SafeFmtArg(const char *s) : type(SFAT_CSTR) { value.p = s; }
  SafeFmtArg(char *s) : type(SFAT_CSTR) { value.p = s; }
  SafeFmtArg(const char32_t *s) : type(SFAT_WSTR) { value.p = s; }
  SafeFmtArg(const wchar_t *s) : type(SFAT_WSTR) { value.p = s; }
  // Takes bool, characters and enums too. An unsigned 64-bit value above the signed maximum keeps
  // its bits and turns negative here.
  template <typename T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
  SafeFmtArg(T v) : type(SFAT_INT)
  {
    value.i = int64_t(v);
  }
  SafeFmtArg(float v) : type(SFAT_DOUBLE) { value.d = v; }
  SafeFmtArg(double v) : type(SFAT_DOUBLE) { value.d = v; }
  // c covers four of the eight bytes, so i is zeroed first to leave none undefined.
  SafeFmtArg(E3DCOLOR c) : type(SFAT_E3DCOLOR) { value.i = 0, value.c = c.u; }
  SafeFmtArg(const void *p) : type(SFAT_PTR) { value.p = p; }
  SafeFmtArg(const Color4 &v) : type(SFAT_COLOR4) { value.p = &v; }
  SafeFmtArg(const Color3 &v) : type(SFAT_COLOR3) { value.p = &v; }
  SafeFmtArg(const Point2 &v) : type(SFAT_POINT2) { value.p = &v; }
  SafeFmtArg(const Point3 &v) : type(SFAT_POINT3) { value.p = &v; }
  SafeFmtArg(const Point4 &v) : type(SFAT_POINT4) { value.p = &v; }
  SafeFmtArg(const IPoint2 &v) : type(SFAT_IPOINT2) { value.p = &v; }
  SafeFmtArg(const IPoint3 &v) : type(SFAT_IPOINT3) { value.p = &v; }
  SafeFmtArg(const IPoint4 &v) : type(SFAT_IPOINT4) { value.p = &v; }
  SafeFmtArg(const TMatrix &v) : type(SFAT_TMATRIX) { value.p = &v; }
  SafeFmtArg(const BBox2 &v) : type(SFAT_BBOX2) { value.p = &v; }
  SafeFmtArg(const BBox3 &v) : type(SFAT_BBOX3) { value.p = &v; }
  SafeFmtArg(const IBBox2 &v) : type(SFAT_IBBOX2) { value.p = &v; }
  SafeFmtArg(const IBBox3 &v) : type(SFAT_IBBOX3) { value.p = &v; }
  SafeFmtArg(const ISafeFmtObject &o) : type(SFAT_OBJECT) { value.p = &o; }
};
static_assert(sizeof(SafeFmtArg) == 16, "type code + 8-byte value, padded");
