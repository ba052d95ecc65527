// The graph's limits, passes, loops, shutdown, pool and leak-safety, through fixtures of
// testdata/frp and host-made graphs.
#include "prog/daruRoda/marlet/frp/frpTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace
{
using frptest::FrpFixture;

// A line shorter than the prefix never matches, because compare clamps the length to the text it
// has. An empty prefix counts every line.
int count_lines_starting(const LogCapture &log, const std::string &prefix)
{
  int n = 0;
  for (const LogCapture::Line &line : log.lines())
    if (line.text.compare(0, prefix.size(), prefix) == 0)
      n++;
  return n;
}

TEST_F(FrpFixture, SubscriberLimitsDropTheQueue)
{
  LogCapture log;
  EXPECT_EQ(runFixture("limits"), frptest::fixture_text("limits.expected"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[FRP] subscribers queue dump (201 functions):")) << log.text();
  // The 201 dropped calls, then the 2001st call (the running batch) and an empty queue.
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[FRP] subscribers queue dump (1 functions):"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[FRP] subscribers queue dump (0 functions):"));
  // Each dumped call is one line starting with "* ": 201 from the first dump, 1 from the second
  // and none from the empty one.
  EXPECT_EQ(count_lines_starting(log, "* "), 201 + 1);
  // Either form of the path passes: the whole line with the $D spelling, or just its tail from the
  // file name on.
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "* (limits.mrl:17) ($D/limits.mrl:17), value = 1") ||
              log.contains("limits.mrl:17), value = 1"))
      << log.text().substr(0, 500);
}

TEST_F(FrpFixture, RecalculationPasses)
{
  LogCapture log;
  EXPECT_EQ(runFixture("passes"), frptest::fixture_text("passes.expected"));
  std::string text = log.text();
  // The script's results alone would not show that a value was invalidated while the pass was
  // running, so the log is asked too.
  EXPECT_NE(text.find("invalidated during recalc of"), std::string::npos) << text;
}
} // namespace

namespace
{
// The finding lines of the nested-observable check, call stacks cut off.
std::vector<std::string> nested_findings(const LogCapture &log)
{
  // Only error lines starting with "[FRP] " are taken, so other errors a fixture logs do not
  // disturb the comparison.
  std::vector<std::string> out;
  for (const LogCapture::Line &line : log.lines())
    if (line.code == LOGLEVEL_ERR && line.text.compare(0, 6, "[FRP] ") == 0)
    {
      std::string text = line.text;
      size_t stack = text.find("\nCALLSTACK");
      // Without a CALLSTACK marker the cut falls at the end of the "path = " line. With neither
      // present both searches give npos, and substr then keeps the whole text.
      if (stack == std::string::npos)
        stack = text.find("\n", text.find("path = "));
      out.push_back(text.substr(0, stack));
    }
  return out;
}

TEST_F(FrpFixture, NestedObservableCheckReportsMessagesAndPaths)
{
  LogCapture log;
  EXPECT_EQ(runFixture("nested"), frptest::fixture_text("nested.expected"));
  std::vector<std::string> findings = nested_findings(log);
  std::string all;
  // A finding may span several lines, so a "--" line closes each one and shows in the expected
  // text where the next begins.
  for (const std::string &f : findings)
    all += f + "\n--\n";
  all = normalize(all);
  EXPECT_EQ(all, expected("nested.log.expected", all));
}
} // namespace

namespace
{
TEST_F(FrpFixture, StaleBaseObjectRefusesAndIsNeverReused)
{
  EXPECT_EQ(runFixture("stale"), frptest::fixture_text("stale.expected"));
}

TEST_F(FrpFixture, GraphChangesDuringUpdateLeaveNoMarks)
{
  LogCapture log;
  EXPECT_EQ(runFixture("graphchange"), frptest::fixture_text("graphchange.expected"));
  // This shows that the graph really changed in the middle of a recalculation. Without it, the
  // absence of "already marked" below would prove nothing.
  EXPECT_TRUE(log.contains("changed during recalc of")) << log.text();
  EXPECT_FALSE(log.contains("already marked")) << log.text();
}

} // namespace

namespace
{
using sdfrp::BaseObservable;
using sdfrp::ComputedSource;
using sdfrp::ComputedValue;
using sdfrp::ScriptValueObservable;

// A Computed made by the host over the given sources (which may not be built yet).
ComputedValue *host_computed(sdfrp::FrpGraph *graph, void *block, const Sdbind::Object &function,
                             std::vector<ComputedSource> sources)
{
  Sdbind::FunctionRef ref(graph->getVM(), Sdbind::Object(), function);
  // The block must come from allocComputed() of the same graph, because deleting a Computed goes
  // through its own operator delete and the graph's block pool, not the heap.
  return new (block) ComputedValue(graph, ref, std::move(sources), false);
}

TEST_F(FrpFixture, LoopsAreReportedAndLeftOutUntilTheGraphChanges)
{
  keep("loop.mrl", "let frp = require(\"frp\")\nreturn { w = frp.Watched(1), f = @() 7 }");
  ScriptValueObservable *w = observable<ScriptValueObservable>("w");
  ASSERT_NE(w, nullptr);
  Sdbind::Object f = kept.getSlot("f");
  // a <- {w, b}, b <- {a}, c <- {b}: a loop and what hangs on it; d <- {w} is placed.
  void *blockA = graph->allocComputed();
  // Both blocks are taken before either object is built, since a has to name the address of b as a
  // source while b does not exist yet.
  void *blockB = graph->allocComputed();
  // The cast is right only while BaseObservable is the first base of ComputedValue, at the very
  // start of the block. A finished object, like a in the next line, converts by itself and needs
  // no cast.
  ComputedValue *a = host_computed(graph, blockA, f, {{"w", w}, {"b", reinterpret_cast<BaseObservable *>(blockB)}});
  ComputedValue *b = host_computed(graph, blockB, f, {{"a", a}});
  ComputedValue *c = host_computed(graph, graph->allocComputed(), f, {{"b", b}});
  ComputedValue *d = host_computed(graph, graph->allocComputed(), f, {{"w", w}});
  // This waits until all four are built, because a refers to b from the moment of its own
  // construction.
  for (ComputedValue *computed : {a, b, c, d})
  {
    computed->setName("");
    computed->setInitialValue(Sdbind::Object());
  }
  LogCapture log;
  std::string error;
  EXPECT_FALSE(graph->updateDeferred(error));
  EXPECT_EQ(error, "Error: loops in FRP graph");
  int loopLines = 0;
  for (const LogCapture::Line &line : log.lines())
    if (line.text.compare(0, 14, "part of loop: ") == 0)
      loopLines++;
  // The three are a, b and c. c is not on the loop itself, but it can never be placed because its
  // source b never is.
  EXPECT_EQ(loopLines, 3) << log.text();
  ASSERT_EQ(graph->getTopoOrder().size(), 1u);
  EXPECT_EQ(graph->getTopoOrder()[0], d);
  // The order is kept: the next update neither rebuilds it nor reports the loop again.
  error.clear();
  // True and an empty error here mean only that nothing new was found: a, b and c are still
  // missing from the kept order.
  EXPECT_TRUE(graph->updateDeferred(error)) << error;
  // c and d have no dependents and go first. a and b are sources of each other, so whichever of
  // them goes first is released while the other still lists it, which gives the message expected
  // below.
  delete c;
  delete d;
  delete a;
  delete b;
  EXPECT_TRUE(log.contains("was released too early"));
}

TEST_F(FrpFixture, ShutdownLogsItsSteps)
{
  keep("shutdown.mrl", "let frp = require(\"frp\")\nlet w = frp.Watched(1)\nlet c = frp.Computed(@() w.get())\n"
                       "c.subscribe(@(_v) null)\nreturn { w, c }");
  LogCapture log;
  // The script objects are still held by the kept table at this point, so both observables outlive
  // the shutdown. That is why the garbage collection line below still counts 2.
  graph->shutdown(true);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "@#@ [FRP] graph shutdown (is_closing_vm = 1): 2 observables total")) << log.text();
  EXPECT_TRUE(log.contains("script objects cleared, 1 restarts performed")) << log.text();
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[FRP] collecting garbage, iter = 0, allObservables.size() = 2")) << log.text();
  EXPECT_TRUE(log.contains("[FRP] shutdown finished in ")) << log.text();
  // With the machine closing nothing reports a source released too early.
  dropKept();
  EXPECT_FALSE(log.contains("released too early")) << log.text();
}

// An observable that makes another one whenever the graph shuts it down.
class Breeder : public BaseObservable
{
public:
  Breeder(sdfrp::FrpGraph *graph, std::vector<std::unique_ptr<Breeder>> &brood) : BaseObservable(graph, 0), brood(brood) {}
  Sdbind::Object getValue() override { return Sdbind::Object(); }
  // Growing the vector moves only the unique_ptrs, not the Breeders they own, so this object stays
  // where it is while its own method runs.
  void onGraphShutdown(bool, std::vector<Sdbind::Object> &) override { brood.push_back(std::make_unique<Breeder>(graph, brood)); }

private:
  std::vector<std::unique_ptr<Breeder>> &brood;
};

TEST_F(FrpFixture, ShutdownRestartsAreBounded)
{
  std::vector<std::unique_ptr<Breeder>> brood;
  brood.push_back(std::make_unique<Breeder>(graph, brood));
  LogCapture log;
  graph->shutdown(true);
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "[FRP] shutdown: graph still changing after 64 restarts, giving up")) << log.text();
  // The first Breeder plus 64 made during the shutdown. The limit is what ends the loop, as each
  // new Breeder would breed again.
  EXPECT_EQ(brood.size(), 65u);
  brood.clear();
}

TEST_F(FrpFixture, PoolPagesGrowAreFreedAndReused)
{
  // Four blocks on the first page, then pages of 8, 16 and 32.
  keep("pool.mrl", "let frp = require(\"frp\")\nlet w = frp.Watched(1)\nlet list = []\n"
                   "for (local i = 0; i < 30; i++) list.append(frp.Computed(@() w.get() + i))\nreturn { w, list }");
  // 30 values do not fit into 4 + 8 + 16 = 28 blocks, so the last two open a fourth page.
  EXPECT_EQ(graph->poolPageCount(), 4u);
  dropKept();
  // Dropping the script's table releases all 30 values, and a page with no used block is not kept.
  EXPECT_EQ(graph->poolPageCount(), 0u);
  keep("pool2.mrl", "let frp = require(\"frp\")\nlet w = frp.Watched(1)\n"
                    "return { w, list = [frp.Computed(@() w.get()), frp.Computed(@() w.get() + 1)] }");
  EXPECT_EQ(graph->poolPageCount(), 1u);
}

TEST_F(FrpFixture, DeprecatedMembersLogWhenAsked)
{
  LogCapture log;
  // The flag is off here, so the old forms work silently: update() stores 2, the call stores 3,
  // and .value reads 3.
  EXPECT_EQ(run("let w = frp.Watched(1)\nw.update(2)\nw(3)\nreturn w.value"), "3");
  EXPECT_FALSE(log.contains("deprecated"));
  // The flag holds for the whole process, so the script turns it off again before returning. The
  // value is read into v first, while .value still logs.
  EXPECT_EQ(run("frp.warn_on_deprecated_methods(true)\nlet w = frp.Watched(1)\nw.update(2)\nw(3)\n"
                "let v = w.value\nfrp.warn_on_deprecated_methods(false)\nreturn v"),
            "3");
  EXPECT_TRUE(log.contains("[frp:error] update() is deprecated, use set() instead\n"));
  EXPECT_TRUE(log.contains("[frp:error] update via call is deprecated, use set() instead\n"));
  EXPECT_TRUE(log.contains("[frp:error] .value is deprecated, use get() instead\n"));
}

TEST_F(FrpFixture, SourceReleasedFirstIsReportedOnce)
{
  LogCapture log;
  keep("early.mrl", "let frp = require(\"frp\")\nlet w = frp.Watched(1)\nlet c = frp.Computed(@() w.get())\n"
                    "return { w, c }");
  ComputedValue *c = observable<ComputedValue>("c");
  ScriptValueObservable *w = observable<ScriptValueObservable>("w");
  ASSERT_TRUE(c && w);
  // The host drops the source out from under the Computed.
  c->onObservableRelease(w);
  // The first call took w out of c's source list, so the second finds nothing to release and logs
  // nothing.
  c->onObservableRelease(w);
  int lines = 0;
  for (const LogCapture::Line &line : log.lines())
    if (line.text.find("source Observable 'w' was released too early") != std::string::npos)
      lines++;
  EXPECT_EQ(lines, 1) << log.text();
  EXPECT_TRUE(c->getSourceList().empty());
  // c no longer lists w as a source, but w still has c among its watchers because the release did
  // not come from w. The entry is removed by hand so that w keeps no pointer to c after c is gone.
  w->removeWatcher(c);
}
} // namespace

namespace
{
// The walks over dependents, used and immediate states and captured closures keep their
// own stacks: 100k-deep graphs on a worker thread's default stack.
TEST_F(FrpFixture, DeepChainsNeedNoDeepStack)
{
  std::string chain, closures;
  std::thread worker(
      [&]
      {
        // Every Computed adds 1 to the one before it, so w = 1 gives 1 + 100000 = 100001 at the
        // end. The subscription makes the whole chain used, and the two setDeferred calls send the
        // immediate state up the chain and back.
        chain = run("let w = frp.Watched(0)\nlocal prev = w\nfor (local i = 0; i < 100000; i++) {\n  let p = prev\n"
                    "  prev = frp.Computed(@() p.get() + 1)\n}\nlet last = prev\nlast.subscribe(@(_v) null)\n"
                    "last.setDeferred(false)\nlast.setDeferred(true)\nw.set(1)\nfrp.update_deferred()\n"
                    "return [last.get(), last.used]");
        // Each closure captures only the previous one, and just the innermost captures w, so w is
        // found only by following all 100000 captures. The setting is switched off again once c
        // has collected its sources.
        closures = run("frp.set_recursive_sources(true)\nlet w = frp.Watched(5)\nlocal f = @() w.get()\n"
                       "for (local i = 0; i < 100000; i++) {\n  let g = f\n  f = @() g\n}\nlet h = f\n"
                       "let c = frp.Computed(function() {\n  let unused = h\n  return 1\n})\n"
                       "frp.set_recursive_sources(false)\nreturn c.getSources().keys()");
      });
  // The strings are written by the worker and read here, so the join must come before the checks.
  worker.join();
  EXPECT_EQ(chain, "[100001, true]");
  EXPECT_EQ(closures, "[\"w\"]");
}
} // namespace

namespace
{
TEST_F(FrpFixture, StubClassesValidationAndSideEffectsInRecalc)
{
  LogCapture log;
  EXPECT_EQ(runFixture("misc"), frptest::fixture_text("misc.expected"));
  int notices = 0;
  for (const LogCapture::Line &line : log.lines())
    if (line.text.find("Trying to modify Watched from subscriber, use subscribe_with_nasty_disregard_of_frp_update() for "
                       "this") != std::string::npos)
      notices++;
  // The notice is expected once for the whole fixture, so a repeat for a later call fails the
  // test.
  EXPECT_EQ(notices, 1) << log.text();
  EXPECT_TRUE(log.contains(" triggered during recalc of ")) << log.text();
  // The field starts at 1500, so 10 shows that the setting was changed and has reached this graph.
  EXPECT_EQ(graph->slowUpdateThresholdUsec, 10);
}

TEST(FrpGraphAlone, StatisticsOfANewGraphAreZeroAndGraphsAreListed)
{
  SDVM *vm = svm_create_vm(1024);
  {
    // An empty name is reported as no name at all: getName() returns null for it, not an empty
    // string.
    sdfrp::FrpGraph graph(vm, "", 0);
    EXPECT_EQ(sdfrp::FrpGraph::get(vm), &graph);
    EXPECT_EQ(graph.getName(), nullptr);
    std::vector<sdfrp::FrpGraph *> all = sdfrp::FrpGraph::allGraphs();
    EXPECT_NE(std::find(all.begin(), all.end(), &graph), all.end());
    sdfrp::FrpGraphStats stats = graph.gatherStats();
    EXPECT_EQ(stats.watchedTotal + stats.computedTotal, 0);
    std::string error;
    EXPECT_TRUE(graph.updateDeferred(error));
    // The machine is destroyed before the graph, whose destructor runs only at the end of the
    // block. The shutdown comes first so that the graph lets go of its script objects while the
    // machine still exists.
    graph.shutdown(true);
    svm_destroy_vm(vm);
  }
  // The list covers the whole process, so a graph left behind by an earlier test would fail this
  // as well.
  EXPECT_TRUE(sdfrp::FrpGraph::allGraphs().empty());
}
} // namespace

namespace
{
TEST_F(FrpFixture, RandomGraphsMatchTheirModel)
{
  // The fixture compares the graph with its model and lists the differences. The second field
  // keeps an empty list from passing when no subscriber was ever called.
  EXPECT_EQ(runFixture("model"), "{problems = [],\nsubscriberCallsMade = true}\n");
}
} // namespace

namespace
{
// A host constant holding an observable is compiled into the function's constants: the
// source scan finds it there under "#constant".
TEST_F(FrpFixture, ObservableAmongConstantsIsASource)
{
  keep("constant.mrl", "let frp = require(\"frp\")\nreturn { w = frp.Watched(3) }");
  // The constant has to be in place before run() compiles the script below, because its name is
  // resolved during compilation.
  svm_push_const_table(vm);
  svm_push_string(vm, "SHARED_W", -1);
  kept.getSlot("w").push();
  // With the key and the value pushed on top, the constant table lies at -3. Creating the slot
  // takes both off, and the pop below removes the table.
  ASSERT_GE(svm_create_slot(vm, -3, false), 0);
  svm_pop(vm, 1);
  EXPECT_EQ(run("let c = frp.Computed(@() SHARED_W.get() + 1)\nreturn [c.get(), c.getSources().keys()]"), "[4, [\"#constant\"]]");
}
} // namespace

namespace
{
// GoogleTest runs suites whose names end in DeathTest before the others, so the process is forked
// before other tests start threads. The machine and both graphs exist only in the child process.
TEST(FrpGraphDeathTest, SecondGraphOfAMachineEndsTheProcess)
{
  EXPECT_DEATH(
      {
        SDVM *vm = svm_create_vm(256);
        sdfrp::FrpGraph first(vm, "first", 1);
        sdfrp::FrpGraph second(vm, "second", 1);
      },
      "Only one FRP graph per VM is allowed");
}
} // namespace

namespace
{
// Kahn's algorithm over "source target" edge lines of Computed indices: the indices it
// cannot place, sorted, one line.
const char KAHN[] = R"PY(
import sys
n = int(sys.argv[1])
edges = [tuple(map(int, l.split())) for l in open(sys.argv[2]) if l.strip()]
indegree = [0] * n
out = [[] for _ in range(n)]
for s, t in edges:
    indegree[t] += 1
    out[s].append(t)
ready = [i for i in range(n) if indegree[i] == 0]
placed = set()
while ready:
    i = ready.pop()
    placed.add(i)
    for t in out[i]:
        indegree[t] -= 1
        if indegree[t] == 0:
            ready.append(t)
print(" ".join(str(i) for i in range(n) if i not in placed))
)PY";

// Random graphs of Computed values made by the host, loops allowed: the values the order
// leaves out are exactly those Kahn's algorithm (in Python) cannot place.
TEST_F(FrpFixture, ValuesLeftOutOfTheOrderAreThoseKahnCannotPlace)
{
  keep("kahn.mrl", "let frp = require(\"frp\")\nreturn { w = frp.Watched(1), f = @() 7 }");
  BaseObservable *w = observable<ScriptValueObservable>("w");
  Sdbind::Object f = kept.getSlot("f");
  testutil::TempDir tmp;
  std::string script = tmp.file("kahn.py");
  ASSERT_TRUE(testutil::write_file(script, KAHN));
  LogCapture log;
  int graphsWithLoops = 0;
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u})
  {
    // The standard fixes the output of mt19937, and plain remainders are used instead of library
    // distributions, so a seed gives the same graph everywhere. The loop count checked at the end
    // depends on this.
    std::mt19937 random(seed);
    const int n = 50 + int(random() % 200);
    std::vector<void *> blocks(size_t(n), nullptr);
    for (void *&block : blocks)
      block = graph->allocComputed();
    std::vector<ComputedValue *> computed;
    std::string edges;
    for (int i = 0; i < n; i++)
    {
      // Every value also listens to w, which is not a Computed and so is left out of the edges
      // given to Python.
      std::vector<ComputedSource> sources{{"w", w}};
      for (int k = int(random() % 3); k > 0; k--)
      {
        // For example, with i = 10 a draw of 40 is kept once in eight times and otherwise drawn
        // again from 0 to 9. Value 0 has nothing earlier, so -1 stands for no source.
        int from = int(random() % uint32_t(n));
        // Mostly earlier values, sometimes later ones: a few loops.
        if (from >= i && random() % 8 != 0)
          from = i ? int(random() % uint32_t(i)) : -1;
        if (from < 0 || from == i)
          continue;
        auto *source = reinterpret_cast<BaseObservable *>(blocks[size_t(from)]);
        // A source drawn twice is skipped before both the list and the edge text are extended, so
        // the two always describe the same graph.
        if (std::any_of(sources.begin(), sources.end(), [source](const ComputedSource &s) { return s.observable == source; }))
          continue;
        sources.push_back({"c" + std::to_string(from), source});
        edges += std::to_string(from) + " " + std::to_string(i) + "\n";
      }
      computed.push_back(host_computed(graph, blocks[size_t(i)], f, std::move(sources)));
    }
    // Sources may point to blocks filled later, so no value is set before every block holds an
    // object.
    for (ComputedValue *c : computed)
      c->setInitialValue(Sdbind::Object());
    std::string error;
    graph->updateDeferred(error);
    std::vector<bool> placed(size_t(n), false);
    for (ComputedValue *c : graph->getTopoOrder())
      placed[size_t(std::find(computed.begin(), computed.end(), c) - computed.begin())] = true;
    // Indices ascend with single spaces between them, exactly as the script prints them, so the
    // two texts can be compared directly.
    std::string leftOut;
    for (int i = 0; i < n; i++)
      if (!placed[size_t(i)])
        leftOut += (leftOut.empty() ? "" : " ") + std::to_string(i);
    std::string edgeFile = tmp.file("edges" + std::to_string(seed));
    ASSERT_TRUE(testutil::write_file(edgeFile, edges));
    std::string command = std::string(testutil::PYTHON) + " " + script + " " + std::to_string(n) + " " + edgeFile;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // One line is enough: n is at most 249, so the indices take less than 1000 characters.
    char line[65536] = {};
    std::string oracle = fgets(line, sizeof(line), pipe) ? line : "";
    pclose(pipe);
    // When everything is placed Python prints a bare newline, which becomes the empty string that
    // leftOut also is.
    if (!oracle.empty() && oracle.back() == '\n')
      oracle.pop_back();
    EXPECT_EQ(leftOut, oracle) << "seed " << seed;
    // The error must appear exactly when something was left out, so a false report fails the test
    // just as a missed loop does.
    EXPECT_EQ(error.empty(), leftOut.empty()) << error;
    graphsWithLoops += leftOut.empty() ? 0 : 1;
    // All values must go before the next seed. One left in the order would not be found in that
    // seed's list, and its index would be n, one past the end of placed.
    for (ComputedValue *c : computed)
      delete c;
  }
  EXPECT_GE(graphsWithLoops, 2); // seeds 1-5 make loops in two graphs
}
} // namespace

namespace
{
TEST_F(FrpFixture, LeakAndUnreachableDiagnostics)
{
  keep("leaks.mrl", "let frp = require(\"frp\")\nlet a = frp.Watched(1)\nlet b = frp.Watched(1)\nreturn { a, b }");
  LogCapture log;
  // Both observables were made in the graph's current generation, 0, so neither counts as leaked.
  graph->checkLeaks();
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "No leaked observables found")) << log.text();
  // Observables of an older generation count as leaked, counted by description; one line
  // per distinct count (the two descriptions differ by line, so both count 1).
  graph->generation = 1;
  graph->checkLeaks();
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Leaked observables:")) << log.text();
  EXPECT_TRUE(log.contains("1 : __main__, ")) << log.text();
  EXPECT_FALSE(log.contains("2 : ")) << log.text();
  // Back in their own generation the two are ordinary live observables again for the check below
  // and for the end of the test.
  graph->generation = 0;
  EXPECT_TRUE(graph->checkUnreachable());
}
} // namespace
