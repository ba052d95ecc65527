/*
 * Reads the processor's identification leaves into a local report and formats them into one static
 * buffer. Until that has run, readers see the buffer's initial text; afterwards they get the same
 * address with the new text, and no lock guards the change.
 */
#include "prog/engine/startup/cpuFeatures.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace
{
constexpr size_t DESCRIPTION_SIZE = 128;
char cpu_description[DESCRIPTION_SIZE] = "n/a";

constexpr unsigned BASIC_FEATURES_LEAF = 1;
constexpr unsigned EXTENDED_BASE_LEAF = 0x80000000u;
constexpr unsigned BRAND_FIRST_LEAF = 0x80000002u;
constexpr unsigned BRAND_LEAVES = 3;
constexpr size_t BRAND_SIZE = 48;

constexpr uint32_t ECX_SSE3 = 1u << 9;
constexpr uint32_t ECX_SSE41 = 1u << 19;
constexpr uint32_t ECX_SSE42 = 1u << 20;
constexpr uint32_t ECX_POPCNT = 1u << 23;

struct CpuReport
{
  char brand[BRAND_SIZE + 1] = {};
  uint32_t leaf1Ecx = 0;
};

CpuReport read_cpu()
{
  CpuReport r;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(BASIC_FEATURES_LEAF, &a, &b, &c, &d))
    r.leaf1Ecx = c;
  // The highest extended leaf must reach 0x80000004, the last of the three brand leaves; otherwise
  // the brand stays empty.
  if (unsigned(__get_cpuid_max(EXTENDED_BASE_LEAF, nullptr)) >= BRAND_FIRST_LEAF + BRAND_LEAVES - 1)
  {
    for (unsigned i = 0; i < BRAND_LEAVES; i++)
    {
      unsigned regs[4];
      __cpuid(BRAND_FIRST_LEAF + i, regs[0], regs[1], regs[2], regs[3]);
      // Each leaf gives 16 characters: i = 2 fills bytes 32 to 47, and byte 48 stays the
      // terminator.
      memcpy(r.brand + i * sizeof(regs), regs, sizeof(regs));
    }
  }
#endif
  return r;
}

const char *vector_extension(uint32_t ecx)
{
  // The first match wins, so the highest extension has to be tested first.
  if (ecx & ECX_SSE42)
    return "SSE42";
  if (ecx & ECX_SSE41)
    return "SSE41";
  if (ecx & ECX_SSE3)
    return "SSE3";
  return "SSE2";
}
} // namespace

void ovs_detect_cpu_features()
{
  const CpuReport r = read_cpu();
  snprintf(cpu_description, sizeof(cpu_description), "<%.64s> %s%s", r.brand, vector_extension(r.leaf1Ecx),
           (r.leaf1Ecx & ECX_POPCNT) ? " popcnt" : "");
}

const char *ovs_get_cpu_description()
{
  return cpu_description;
}
