#include "prog/engine/ioSys/dataBlock/blkParamCheck.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define ORVAN_BLK_AVX512 1
#endif

namespace
{
constexpr uint32_t ID_MASK = 0xFFFFFFu;
constexpr uint32_t NAME_REF_INDEX = 16;
// v + this (modulo 2^32) is (v & 0x7FFFFFFF) + 1: a name reference's id + 1.
constexpr uint32_t NAME_REF_ADDEND = 0x80000001u;

inline uint32_t table_index(uint32_t w, uint32_t v)
{
  return ((w >> 24) & 15) | ((v >> 27) & NAME_REF_INDEX);
}
} // namespace

ParamRecordChecks::ParamRecordChecks(uint32_t total_names, uint32_t d, uint32_t string_end) : totalNames(total_names)
{
  memset(limit, 0, sizeof(limit));
  memset(addend, 0, sizeof(addend));
  for (int t = DataBlock::TYPE_STRING; t < DataBlock::TYPE_COUNT; t++)
  {
    uint32_t lim = 0xFFFFFFFFu;
    if (t == DataBlock::TYPE_STRING)
    {
      // v < string_end, written v + 1 <= string_end: a plain string offset has its top bit
      // clear, so the sum cannot wrap.
      lim = string_end;
      addend[t] = 1;
      limit[NAME_REF_INDEX + t] = total_names;
      addend[NAME_REF_INDEX + t] = NAME_REF_ADDEND;
    }
    else if (DataBlock::isDataAreaType(t))
    {
      const uint32_t size = DataBlock::typeValueSize(t);
      if (d < size)
        continue;
      lim = d - size;
    }
    typeOk |= 1u << t;
    limit[t] = lim;
    if (t != DataBlock::TYPE_STRING)
      limit[NAME_REF_INDEX + t] = lim;
  }
}

bool ParamRecordChecks::copyAndCheckPortable(DataBlock::Param *dst, const void *src, size_t n) const
{
  const char *bytes = static_cast<const char *>(src);
  uint32_t bad = 0;
  for (size_t i = 0; i < n; i++)
  {
    DataBlock::Param r;
    memcpy(&r, bytes + i * 8, 8);
    const uint32_t w = r.nameIdAndType, v = r.v;
    const uint32_t t = w >> 24;
    const uint32_t k = table_index(w, v);
    bad |= (t >> 5) | (((typeOk >> (t & 31)) & 1) ^ 1);
    bad |= uint32_t(v + addend[k] > limit[k]);
    bad |= uint32_t(((w + 1) & ID_MASK) > totalNames);
    if (dst != src)
      dst[i] = r;
  }
  return !bad;
}

#if ORVAN_BLK_AVX512
#if defined(__GNUC__) && !defined(__clang__)
// gcc's own intrinsics start from a self-initialised "undefined" register, which its
// flow analysis reports as maybe uninitialised once inlined here at -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace
{
// Sixteen records a step: the name words and the value words are gathered into one
// register each, and each table becomes a single 32-entry permute.
__attribute__((target("avx512f"))) bool check_avx512(DataBlock::Param *dst, const char *src, size_t n,
                                                     size_t &done, uint32_t type_ok, uint32_t total_names,
                                                     const uint32_t *limit, const uint32_t *addend)
{
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i idMask = _mm512_set1_epi32(int(ID_MASK));
  const __m512i refBit = _mm512_set1_epi32(int(NAME_REF_INDEX));
  const __m512i typeOk = _mm512_set1_epi32(int(type_ok));
  const __m512i total = _mm512_set1_epi32(int(total_names));
  const __m512i limLo = _mm512_loadu_si512(limit), limHi = _mm512_loadu_si512(limit + 16);
  const __m512i addLo = _mm512_loadu_si512(addend), addHi = _mm512_loadu_si512(addend + 16);
  const bool copy = static_cast<void *>(dst) != src;
  __mmask16 ok = 0xFFFF;
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
  {
    const __m512i a = _mm512_loadu_si512(src + i * 8), b = _mm512_loadu_si512(src + i * 8 + 64);
    if (copy)
    {
      _mm512_storeu_si512(dst + i, a);
      _mm512_storeu_si512(dst + i + 8, b);
    }
    const __m512i w = _mm512_permutex2var_epi32(a, evens, b);
    const __m512i v = _mm512_permutex2var_epi32(a, odds, b);
    const __m512i t = _mm512_srli_epi32(w, 24);
    // A type of 32 or more shifts the bit out: refused like the unknown types below it.
    __mmask16 k = _mm512_test_epi32_mask(_mm512_sllv_epi32(one, t), typeOk);
    // t | ((v >> 27) & 16); the permutes look at the low five bits only, and a type with
    // bit 4 set was refused above.
    const __m512i idx = _mm512_ternarylogic_epi32(t, _mm512_srli_epi32(v, 27), refBit, 0xF8);
    const __m512i lim = _mm512_permutex2var_epi32(limLo, idx, limHi);
    const __m512i add = _mm512_permutex2var_epi32(addLo, idx, addHi);
    k = _mm512_mask_cmple_epu32_mask(k, _mm512_add_epi32(v, add), lim);
    k = _mm512_mask_cmple_epu32_mask(k, _mm512_and_si512(_mm512_add_epi32(w, one), idMask), total);
    ok &= k;
  }
  done = i;
  return ok == 0xFFFF;
}

// Eight records a step for processors without the wider unit: the same checks, with each
// 32-entry table looked up as two 8-entry permutes over the low four bits of the type
// (every type the checks accept is below 16) and the one entry that differs for a name
// reference, a string's, blended in.
__attribute__((target("avx2"))) bool check_avx2(DataBlock::Param *dst, const char *src, size_t n, size_t &done, uint32_t type_ok,
                                                uint32_t total_names, const uint32_t *limit, const uint32_t *addend)
{
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i idMask = _mm256_set1_epi32(int(ID_MASK));
  const __m256i typeOk = _mm256_set1_epi32(int(type_ok));
  const __m256i total = _mm256_set1_epi32(int(total_names));
  const __m256i stringType = _mm256_set1_epi32(DataBlock::TYPE_STRING);
  const __m256 refLimit = _mm256_castsi256_ps(_mm256_set1_epi32(int(limit[NAME_REF_INDEX + DataBlock::TYPE_STRING])));
  const __m256 refAddend = _mm256_castsi256_ps(_mm256_set1_epi32(int(addend[NAME_REF_INDEX + DataBlock::TYPE_STRING])));
  const __m256i limLo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(limit));
  const __m256i limHi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(limit + 8));
  const __m256i addLo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(addend));
  const __m256i addHi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(addend + 8));
  const bool copy = static_cast<void *>(dst) != src;
  __m256i bad = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
  {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i * 8));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i * 8 + 32));
    if (copy)
    {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 4), b);
    }
    // The name words and the value words of the eight records, in the same lane order.
    const __m256 af = _mm256_castsi256_ps(a), bf = _mm256_castsi256_ps(b);
    const __m256i w = _mm256_castps_si256(_mm256_shuffle_ps(af, bf, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i v = _mm256_castps_si256(_mm256_shuffle_ps(af, bf, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i t = _mm256_srli_epi32(w, 24);
    // A type of 32 or more shifts the bit out: refused like the unknown types below it.
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_sllv_epi32(one, t), typeOk), _mm256_setzero_si256()));
    const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(t, 28));
    __m256 lim = _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(limLo, t)),
                                  _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(limHi, t)), upper);
    __m256 add = _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(addLo, t)),
                                  _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(addHi, t)), upper);
    // The sign of this is set for a string whose value is a name reference.
    const __m256 ref = _mm256_castsi256_ps(_mm256_and_si256(_mm256_cmpeq_epi32(t, stringType), v));
    lim = _mm256_blendv_ps(lim, refLimit, ref);
    add = _mm256_blendv_ps(add, refAddend, ref);
    const __m256i limit8 = _mm256_castps_si256(lim);
    const __m256i value = _mm256_add_epi32(v, _mm256_castps_si256(add));
    const __m256i id = _mm256_and_si256(_mm256_add_epi32(w, one), idMask);
    // Unsigned x <= y exactly when max(x, y) == y: the difference of the two is kept.
    bad = _mm256_or_si256(bad, _mm256_xor_si256(_mm256_max_epu32(value, limit8), limit8));
    bad = _mm256_or_si256(bad, _mm256_xor_si256(_mm256_max_epu32(id, total), total));
  }
  done = i;
  return _mm256_testz_si256(bad, bad);
}

bool detect_avx512()
{
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

bool detect_avx2()
{
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
} // namespace
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

bool ParamRecordChecks::usesVectorUnit()
{
#if ORVAN_BLK_AVX512
  static const bool vector = detect_avx512() || detect_avx2();
  return vector;
#else
  return false;
#endif
}

bool ParamRecordChecks::copyAndCheck(DataBlock::Param *dst, const void *src, size_t n) const
{
#if ORVAN_BLK_AVX512
  if (usesVectorUnit())
  {
    size_t done = 0;
    const char *bytes = static_cast<const char *>(src);
    static const bool wide = detect_avx512();
    const bool head = wide ? check_avx512(dst, bytes, n, done, typeOk, totalNames, limit, addend)
                           : check_avx2(dst, bytes, n, done, typeOk, totalNames, limit, addend);
    return copyAndCheckPortable(dst + done, bytes + done * 8, n - done) && head;
  }
#endif
  return copyAndCheckPortable(dst, src, n);
}
