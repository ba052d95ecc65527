#include "prog/engine/memory/physMem.h"

#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{
// The kernel's own view of the mapping that contains addr (/proc/self/smaps): its
// permissions ("rw-p" etc.) and its flags (the "VmFlags:" line, each flag between
// spaces); both empty when nothing is mapped there.
struct KernelMapping
{
  std::string perms, flags;
};
KernelMapping kernel_mapping(const void *addr)
{
  std::string smaps = testutil::read_file("/proc/self/smaps");
  uintptr_t a = uintptr_t(addr);
  KernelMapping found;
  bool inside = false;
  size_t pos = 0;
  while (pos < smaps.size())
  {
    size_t eol = smaps.find('\n', pos);
    std::string line = smaps.substr(pos, eol - pos);
    pos = eol == std::string::npos ? smaps.size() : eol + 1;
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3)
    {
      if (inside)
        break;
      inside = a >= lo && a < hi;
      if (inside)
        found.perms = perms;
    }
    else if (inside && line.rfind("VmFlags:", 0) == 0)
      found.flags = line.substr(8) + " ";
  }
  return found;
}

std::string kernel_permissions(const void *addr)
{
  return kernel_mapping(addr).perms;
}

// Asks the kernel whether the page at addr is mapped, without allocating (a
// reading of /proc could let a fresh mapping take the released range first).
bool page_is_mapped(const void *addr)
{
  unsigned char residency = 0;
  return mincore((void *)(uintptr_t(addr) & ~uintptr_t(PHYS_PAGE_SIZE - 1)), PHYS_PAGE_SIZE, &residency) == 0;
}
} // namespace

TEST(PhysMem, CountsWholePagesAndReturnsThemOnRelease)
{
  struct Case
  {
    size_t size;
    size_t pages;
  } const cases[] = {{1, 1}, {4095, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {1000000, 245}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.size);
    size_t used = phys_mem_used();
    char *p = (char *)phys_alloc(c.size, PHYS_PROT_READ | PHYS_PROT_WRITE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uintptr_t(p) % PHYS_PAGE_SIZE, 0u);
    EXPECT_EQ(phys_mem_used() - used, c.pages * PHYS_PAGE_SIZE);
    EXPECT_GE(phys_mem_peak(), phys_mem_used());
    memset(p, 0x5A, c.pages * PHYS_PAGE_SIZE);
    EXPECT_EQ(kernel_permissions(p), "rw-p");
    EXPECT_EQ(kernel_permissions(p + c.pages * PHYS_PAGE_SIZE - 1), "rw-p");
    EXPECT_TRUE(page_is_mapped(p));
    EXPECT_TRUE(phys_release(p));
    EXPECT_FALSE(page_is_mapped(p));
    EXPECT_EQ(phys_mem_used(), used);
  }
}

TEST(PhysMem, ProtectionBitsReachTheMapping)
{
  struct Case
  {
    int protection;
    const char *perms;
  } const cases[] = {{0, "---p"}, {PHYS_PROT_READ, "r--p"}, {PHYS_PROT_READ | PHYS_PROT_WRITE, "rw-p"}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.protection);
    void *p = phys_alloc(3 * PHYS_PAGE_SIZE, c.protection, 1, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kernel_permissions(p), c.perms);
    EXPECT_TRUE(phys_release(p, true));
  }
}

TEST(PhysMem, ReleaseTwiceAnswersFalseAndLogsUnlessQuiet)
{
  void *p = phys_alloc(1, PHYS_PROT_READ | PHYS_PROT_WRITE);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(phys_release(p));

  LogCapture log;
  EXPECT_FALSE(phys_release(p, false));
  char expected[96];
  snprintf(expected, sizeof(expected), "phys_release: non existent block %p", p);
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, expected)) << log.text();

  log.clear();
  EXPECT_FALSE(phys_release(p, true));
  EXPECT_EQ(log.text(), "");

  EXPECT_TRUE(phys_release(nullptr));
}

TEST(PhysMem, UnmappableSizesAnswerNullAndRecordNothing)
{
  size_t used = phys_mem_used();
  for (size_t size : {size_t(0), SIZE_MAX, SIZE_MAX - 4000, SIZE_MAX / 2})
  {
    SCOPED_TRACE(size);
    EXPECT_EQ(phys_alloc(size, PHYS_PROT_READ), nullptr);
    EXPECT_EQ(phys_mem_used(), used);
  }
}

TEST(PhysMem, AddCountsPagesWithoutMappingAndRaisesThePeak)
{
  size_t used = phys_mem_used();
  phys_mem_add(1);
  EXPECT_EQ(phys_mem_used(), used + PHYS_PAGE_SIZE);
  phys_mem_add(2 * PHYS_PAGE_SIZE + 1);
  EXPECT_EQ(phys_mem_used(), used + 4 * PHYS_PAGE_SIZE);
  EXPECT_GE(phys_mem_peak(), phys_mem_used());
}

TEST(PhysMem, ManyMappingsGrowTheRegistryAndReleaseInAnyOrder)
{
  constexpr int COUNT = 600; // past the doubling range of the registry
  size_t used = phys_mem_used();
  std::vector<void *> blocks;
  for (int i = 0; i < COUNT; i++)
  {
    void *p = phys_alloc(size_t(1 + i % 3) * PHYS_PAGE_SIZE, PHYS_PROT_READ | PHYS_PROT_WRITE);
    ASSERT_NE(p, nullptr);
    blocks.push_back(p);
  }
  size_t expected = 0;
  for (int i = 0; i < COUNT; i++)
    expected += size_t(1 + i % 3) * PHYS_PAGE_SIZE;
  EXPECT_EQ(phys_mem_used() - used, expected);
  EXPECT_GE(phys_mem_peak(), phys_mem_used());
  // Release odd ones from the back, then the rest from the front.
  for (int i = COUNT - 1; i >= 0; i -= 2)
    EXPECT_TRUE(phys_release(blocks[size_t(i)]));
  for (int i = 0; i < COUNT; i += 2)
    EXPECT_TRUE(phys_release(blocks[size_t(i)]));
  EXPECT_EQ(phys_mem_used(), used);
  EXPECT_FALSE(page_is_mapped(blocks[0]));
}

// The whole 2 MiB pages inside a block of 4 MiB or more are advised; a smaller block, or
// none, is left alone.
TEST(PhysMem, HugePageAdviceCoversTheWholePagesOfALargeBlock)
{
  if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  constexpr size_t HUGE = size_t(2) << 20;
  struct Case
  {
    size_t offset, bytes; // from a huge-page boundary
    bool advised;
  } cases[] = {
      {0, 4 * HUGE, true},
      {4096, 3 * HUGE, true},      // the two whole pages inside it
      {4096, 2 * HUGE, true},      // the one whole page inside it
      {0, 2 * HUGE - 4096, false}, // smaller than two pages
  };
  phys_advise_huge_pages(nullptr, 4 * HUGE);
  for (const Case &c : cases)
  {
    // A mapping with room for an aligned start, released whole afterwards.
    const size_t span = 6 * HUGE;
    void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(raw, MAP_FAILED);
    char *aligned = reinterpret_cast<char *>((uintptr_t(raw) + HUGE - 1) & ~uintptr_t(HUGE - 1));
    char *block = aligned + c.offset;
    phys_advise_huge_pages(block, c.bytes);
    const char *firstWhole = aligned + (c.offset ? HUGE : 0);
    EXPECT_EQ(kernel_mapping(firstWhole).flags.find(" hg ") != std::string::npos, c.advised)
        << c.offset << "+" << c.bytes << ": " << kernel_mapping(firstWhole).flags;
    // Nothing after the block is advised.
    const char *tail = static_cast<char *>(raw) + span - 4096;
    EXPECT_EQ(kernel_mapping(tail).flags.find(" hg "), std::string::npos) << kernel_mapping(tail).flags;
    munmap(raw, span);
  }
}
