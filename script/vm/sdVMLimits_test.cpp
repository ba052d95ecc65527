// How a machine grows and where it stops: the call-depth limit and its catchable
// "stack overflow", and the value stack and arrays growing by doubling, shown by counting
// their reallocations from compiled scripts.
#include "script/vm/sdVM.h"
#include "script/vm/svmApi.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// What the probe native saw: how often the watched buffer moved.
struct Watch
{
  const void *buffer = nullptr;
  int64_t moves = 0;
  int64_t calls = 0;
  void see(const void *now)
  {
    calls++;
    if (now != buffer)
      moves++;
    buffer = now;
  }
};
Watch g_watch;

class MachineLimitsTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;

  void SetUp() override
  {
    vm = svm_create_vm(64);
    g_watch = Watch{};
  }
  void TearDown() override { svm_destroy_vm(vm); }

  void bindGlobal(const char *name, NativeFunction fn)
  {
    svm_push_root_table(vm);
    svm_push_string(vm, name, -1);
    svm_create_native_closure(vm, fn, 0);
    ASSERT_EQ(svm_create_slot(vm, -3, false), 0);
    svm_pop(vm, 1);
  }

  std::string lastError()
  {
    svm_push_last_error(vm);
    const char *s = nullptr;
    std::string out = svm_get_string(vm, -1, &s) == 0 ? s : "<none>";
    svm_pop(vm, 1);
    return out;
  }

  // Compiles the source against the root table's names, runs it with the root table as
  // `this` and answers its result as text, or "<failed: message>".
  std::string run(const std::string &source)
  {
    svm_push_root_table(vm);
    tagSDObject root;
    svm_get_handle(vm, -1, &root);
    svm_pop(vm, 1);
    if (svm_compile_source(vm, source.data(), int64_t(source.size()), "limits.mrl", true, &root) != 0)
      return "<compile: " + lastError() + ">";
    svm_push_root_table(vm);
    std::string out;
    if (svm_call_closure(vm, 1, true, false) != 0)
      out = "<failed: " + lastError() + ">";
    else
    {
      svm_push_as_string(vm, -1);
      const char *s = nullptr;
      out = svm_get_string(vm, -1, &s) == 0 ? s : "<not a string>";
      svm_pop(vm, 2);
    }
    svm_pop(vm, 1);
    return out;
  }
};

// Recursion that never ends: each level adds a frame (no tail call), and records how
// deep it got.
const char RUNAWAY[] = "local depth = 0\n"
                       "function down(n) {\n"
                       "  depth = n\n"
                       "  return 1 + down(n + 1)\n"
                       "}\n";

TEST_F(MachineLimitsTest, RunawayRecursionStopsWithAStackOverflowThatTryCatches)
{
  EXPECT_EQ(svm_set_call_depth_limit(vm, 2000), DEFAULT_CALL_DEPTH_LIMIT);
  EXPECT_EQ(svm_get_call_depth_limit(vm), 2000);
  // The main function is the first frame, down(0) the second: down(1998) opens the
  // 2000th and its call of down(1999) fails.
  EXPECT_EQ(run(std::string(RUNAWAY) + "local caught = null\n"
                                       "try { down(0) } catch (e) { caught = e }\n"
                                       "return $\"{caught} at {depth}\"\n"),
            "stack overflow at 1998");
  // Uncaught, the error ends the call; the machine runs the next one at full depth.
  EXPECT_EQ(run(std::string(RUNAWAY) + "down(0)\nreturn depth\n"), "<failed: stack overflow>");
  EXPECT_EQ(run("function sum(n) { return n == 0 ? 0 : n + sum(n - 1) }\nreturn sum(1990)\n"), "1981045");
}

TEST_F(MachineLimitsTest, DepthLimitRefusesLimitsBelowOneAndCountsOnlyOpenFrames)
{
  EXPECT_EQ(svm_get_call_depth_limit(vm), DEFAULT_CALL_DEPTH_LIMIT);
  EXPECT_EQ(svm_set_call_depth_limit(vm, 0), -1);
  EXPECT_EQ(svm_set_call_depth_limit(vm, -5), -1);
  EXPECT_EQ(svm_get_call_depth_limit(vm), DEFAULT_CALL_DEPTH_LIMIT);
  svm_set_call_depth_limit(vm, 50);
  // A tail call reuses its frame and a loop of calls never has more than two open.
  EXPECT_EQ(run("function count(n, acc) {\n"
                "  if (n == 0)\n"
                "    return acc\n"
                "  return count(n - 1, acc + 1)\n"
                "}\n"
                "local s = 0\n"
                "for (local i = 0; i < 1000; i++) s += count(100, 0) / 100\n"
                "return s\n"),
            "1000");
  EXPECT_EQ(run("function deep(n) { return n == 0 ? 0 : 1 + deep(n - 1) }\nreturn deep(48)\n"), "48");
  EXPECT_EQ(run("function deep(n) { return n == 0 ? 0 : 1 + deep(n - 1) }\nreturn deep(49)\n"), "<failed: stack overflow>");
}

TEST_F(MachineLimitsTest, DefaultLimitStopsRunawayRecursionLongBeforeMemoryRunsOut)
{
  EXPECT_EQ(run(std::string(RUNAWAY) + "local caught = null\n"
                                       "try { down(0) } catch (e) { caught = e }\n"
                                       "return $\"{caught} at {depth}\"\n"),
            "stack overflow at " + std::to_string(DEFAULT_CALL_DEPTH_LIMIT - 2));
}

TEST_F(MachineLimitsTest, DeepRecursionReallocatesTheStackLogarithmicallyOften)
{
  bindGlobal("probe",
             [](SDVM *v) -> int64_t
             {
               g_watch.see(v->stack.data);
               return 0;
             });
  constexpr int64_t DEPTH = 20000;
  EXPECT_EQ(run("function deep(n) {\n"
                "  probe()\n"
                "  return n == 0 ? 0 : 1 + deep(n - 1)\n"
                "}\n"
                "return deep(" +
                std::to_string(DEPTH) + ")\n"),
            std::to_string(DEPTH));
  EXPECT_EQ(g_watch.calls, DEPTH + 1);
  // Each frame takes a few slots, 1024 more are added whenever fewer than 512 remain:
  // grown by exactly that, the stack would move some two hundred times.
  EXPECT_LE(g_watch.moves, 12);
  EXPECT_GE(vm->stack.count, uint32_t(DEPTH));
}

TEST_F(MachineLimitsTest, AppendingInALoopReallocatesLogarithmicallyOften)
{
  bindGlobal("probe",
             [](SDVM *v) -> int64_t
             {
               tagSDObject a;
               svm_get_handle(v, 2, &a);
               if (a.type == SDTYPE_ARRAY)
                 g_watch.see(a.array->elements.data);
               return 0;
             });
  EXPECT_EQ(run("local a = []\n"
                "for (local i = 0; i < 20000; i++) {\n"
                "  a.append(i)\n"
                "  probe(a)\n"
                "}\n"
                "return a.len() + a[19999]\n"),
            "39999");
  EXPECT_EQ(g_watch.calls, 20000);
  EXPECT_LE(g_watch.moves, 16);
}
} // namespace
