/*
 * Calibrates the profiling counter once and keeps two results in atomics: ticks per second and
 * ticks per microsecond. Calibration first asks the processor for its frequency and, when that
 * gives 0, times the counter against the reference clock across a short sleep. On processors other
 * than x86 the reference clock itself is the counter, so the measuring path is the one taken. The
 * getters just load the stored values and give the defaults until calibration has stored its own.
 */
#include "prog/engine/osApiWrappers/profileTimer.h"

#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/osSleep.h"
#include "prog/engine/osApiWrappers/timeBase.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace
{
constexpr uint64_t DEFAULT_FREQUENCY = 1000000000;
constexpr uint32_t DEFAULT_TICKS_PER_USEC = 1000;
constexpr uint64_t USEC_PER_SEC = 1000000;
constexpr uint64_t NSEC_PER_SEC = 1000000000;
constexpr int CALIBRATION_SLEEP_MS = 10;

// Written once during start-up; atomics so that a late reader on another thread
// is well defined.
std::atomic<uint64_t> ticks_frequency{DEFAULT_FREQUENCY};
std::atomic<uint32_t> ticks_per_usec{DEFAULT_TICKS_PER_USEC};
std::atomic<bool> calibrated{false};

#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned LEAF_TSC_CRYSTAL = 0x15;
constexpr unsigned LEAF_FREQUENCY = 0x16;
constexpr unsigned LEAF_POWER_MANAGEMENT = 0x80000007;
constexpr unsigned INVARIANT_TSC_BIT = 1u << 8;
constexpr unsigned KHZ_PER_MHZ = 1000;
constexpr unsigned HZ_PER_KHZ = 1000;

uint64_t read_counter()
{
  return __rdtsc();
}

bool has_invariant_counter()
{
  unsigned eax, ebx, ecx, edx;
  // When the processor lacks this function the registers are not filled in, so the answer is false
  // before edx is read.
  if (!__get_cpuid(LEAF_POWER_MANAGEMENT, &eax, &ebx, &ecx, &edx))
    return false;
  return (edx & INVARIANT_TSC_BIT) != 0;
}

// The frequency the processor reports for its counter, in kHz; 0 when it gives none.
uint64_t reported_counter_khz()
{
  unsigned maxLeaf = __get_cpuid_max(0, nullptr);
  if (maxLeaf < LEAF_TSC_CRYSTAL)
    return 0;
  unsigned denominator, numerator, crystalHz, edx;
  __cpuid(LEAF_TSC_CRYSTAL, denominator, numerator, crystalHz, edx);
  // A zero in either half means no usable ratio, and a zero denominator would also break the
  // division below.
  if (denominator == 0 || numerator == 0)
    return 0;
  // A crystal below 1 kHz counts as not reported; the base frequency stands in for it, so 3000 MHz
  // gives 3,000,000 kHz.
  if (maxLeaf >= LEAF_FREQUENCY && crystalHz < HZ_PER_KHZ)
  {
    unsigned baseMhz, ebx, ecx;
    __cpuid(LEAF_FREQUENCY, baseMhz, ebx, ecx, edx);
    return uint64_t(baseMhz) * KHZ_PER_MHZ;
  }
  // Multiplies before dividing to keep precision: a 24,000,000 Hz crystal with ratio 168/2 gives
  // 24,000 * 168 / 2 = 2,016,000 kHz.
  if (crystalHz >= HZ_PER_KHZ)
    return uint64_t(crystalHz / HZ_PER_KHZ) * numerator / denominator;
  return 0;
}
#else
// Without a time-stamp counter the profiling counter is the reference clock.
uint64_t read_counter()
{
  return uint64_t(ref_time_ticks());
}
bool has_invariant_counter()
{
  return true;
}
uint64_t reported_counter_khz()
{
  return 0;
}
#endif

void measure_counter_frequency()
{
  time_base_init();
  // Both ends read the clock first and the counter second, so the small delay between the two
  // reads largely cancels out.
  int64_t t0 = ref_time_ticks();
  uint64_t c0 = read_counter();
  sleep_ms(CALIBRATION_SLEEP_MS);
  int64_t t1 = ref_time_ticks();
  uint64_t c1 = read_counter();

  uint64_t elapsedNs = uint64_t(t1 - t0);
  // 128-bit product: a few-GHz counter times 1e9 overflows 64 bits after a few ms.
  unsigned __int128 scaled = (unsigned __int128)(c1 - c0) * NSEC_PER_SEC;
  // 30,000,000 ticks in 10,000,000 ns give 3,000,000,000 per second. No elapsed time gives 0,
  // which is raised to 1 so the stored frequency is never zero here.
  uint64_t frequency = elapsedNs ? uint64_t(scaled / elapsedNs) : 0;
  if (frequency == 0)
    frequency = 1;
  uint64_t perUsec = frequency / USEC_PER_SEC;
  ticks_frequency.store(frequency);
  ticks_per_usec.store(perUsec < 2 ? 1 : uint32_t(perUsec));
  logdbg("measure_profile_timer: freq %llu ticks_to_us %lu", (unsigned long long)frequency, (unsigned long)ticks_per_usec.load());
}
} // namespace

void measure_profile_timer()
{
  bool expected = false;
  // The exchange lets exactly one caller through, even when several threads call at once.
  if (!calibrated.compare_exchange_strong(expected, true))
    return;
  if (!has_invariant_counter())
    logwarn("CPU doesn't support constant tsc, profiling is unreliable");

  uint64_t khz = reported_counter_khz();
  if (khz != 0)
  {
    ticks_per_usec.store(uint32_t(khz / 1000));
    ticks_frequency.store(khz * 1000);
    return;
  }
  measure_counter_frequency();
}

void recompute_ticks_per_usec()
{
  ticks_per_usec.store(uint32_t(ticks_frequency.load() / USEC_PER_SEC));
}

uint64_t profile_ticks_frequency()
{
  return ticks_frequency.load();
}

uint32_t profile_ticks_per_usec()
{
  return ticks_per_usec.load();
}
