// Drives the reactive graph of one machine with decoded operations: Watched and Computed
// values over existing ones, subscriptions, sets, mutations, deferred settings, releases,
// deferred updates and full recalculations. After every step the graph is at rest: no
// trigger or recalculation depth left, no walk bit left on any observable, nothing queued,
// and after a successful deferred update that left nothing deferred every used Computed
// is current, unless a subscriber set a value while the update ran: a deferred Computed
// over an immediate Watched set then stays invalid until the next update.
#include "fuzz/scriptStepsFuzzUtil.h"
#include "prog/daruRoda/marlet/frp/frpGraph.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"

#include <stdio.h>
#include <stdlib.h>

namespace
{
// One step: op(i, j, n) over the pool of observables `obs` (null where released); each runs
// in a try, so a raised error changes nothing here. Answers true for a deferred update that
// did not raise and in which no subscriber set a value.
const char STEPS[] = R"(
let obs = array(12, null)
let log = []
let counts = { subscriberSets = 0 }
let function value(o) {
  let v = o.get()
  return typeof v == "integer" ? v : (typeof v == "table" ? v.len() : 0)
}
let steps = [
  function(i, j, n) { obs[i] = frp.Watched(n) },
  function(i, j, n) { obs[i] = frp.Watched({}) },
  function(i, j, n) { let a = obs[j], b = obs[n % obs.len()]; obs[i] = frp.Computed(@() (value(a) + value(b)) % 1000) },
  function(i, j, n) { let a = obs[j]; obs[i] = frp.Computed(@(prev) prev == frp.FRP_INITIAL ? value(a) : prev + value(a) % 7) },
  function(i, j, n) { obs[i].subscribe(@(v) log.append(v)) },
  function(i, j, n) {
    obs[i].subscribe_with_nasty_disregard_of_frp_update(function(v) {
      if (obs[j] != null) {
        counts.subscriberSets++
        obs[j].set(n)
      }
    })
  },
  function(i, j, n) { obs[i].set(n) },
  function(i, j, n) { obs[i].mutate(@(t) t[n % 5] <- n) },
  function(i, j, n) { obs[i].setDeferred((n & 1) == 1) },
  function(i, j, n) { obs[i] = null },
  function(i, j, n) { obs[i].unsubscribe(obs[i].dbgGetListeners().subscribers[0]) },
  function(i, j, n) {
    counts.subscriberSets = 0
    frp.update_deferred()
    return counts.subscriberSets == 0
  },
  function(i, j, n) { frp.recalc_all_computed_values() },
  function(i, j, n) { return obs[i].get() },
]
return function(op, i, j, n) {
  try { return steps[op % steps.len()](i % obs.len(), j % obs.len(), n) == true } catch (e) { return false }
}
)";

void quiet(SDVM *, const char *, ...) {}

constexpr uint32_t WALK_BITS =
    sdfrp::OBS_MARKED | sdfrp::OBS_SORTED | sdfrp::OBS_IN_TRIGGER | sdfrp::OBS_VISITING | sdfrp::OBS_NOTIFYING_WATCHERS;

void check_at_rest(sdfrp::FrpGraph *graph, bool updated)
{
  const char *fault = nullptr;
  if (graph->triggerDepth != 0 || graph->recalcDepth != 0 || graph->currentRecalc || !graph->notifyList.empty())
    fault = "a propagation is still open";
  for (sdfrp::BaseObservable *observable : graph->observables())
  {
    if (observable->has(WALK_BITS) || observable->getGraph() != graph)
      fault = "a walk bit is left on an observable";
    if (updated && graph->deferredSet.empty() && observable->isComputed() && observable->has(sdfrp::OBS_USED) &&
        observable->has(sdfrp::OBS_INVALID))
      fault = "a used Computed is not current after the update";
  }
  if (fault)
  {
    fprintf(stderr, "graph not at rest after a step: %s\n", fault);
    abort();
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  SDVM *vm = svm_create_vm(256);
  svm_set_print_functions(vm, quiet, quiet);
  auto *modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  sdfrp::bind_frp(modules);
  auto *graph = new sdfrp::FrpGraph(vm, "fuzz", 4);
  {
    Sdbind::Object step = compile_fuzz_steps(vm, *modules, "frp", "frp", STEPS, sizeof(STEPS) - 1);
    if (getenv("FRP_FUZZ_TRACE"))
      fprintf(stderr, "steps %s, %d observables\n", step.isNull() ? "missing" : "ready", int(graph->observableCount()));
    for (size_t at = 0; !step.isNull() && at + 4 <= size && at < 4 * 128; at += 4)
    {
      const uint8_t *p = data + at;
      step.push();
      svm_push_null(vm);
      svm_push_int(vm, p[0]);
      svm_push_int(vm, p[1]);
      svm_push_int(vm, p[2]);
      svm_push_int(vm, p[3]);
      bool updated = false;
      if (svm_call_closure(vm, 5, true, false) == 0)
      {
        int64_t truth = 0;
        svm_get_truth(vm, -1, &truth);
        updated = truth != 0;
      }
      svm_set_top(vm, 0);
      check_at_rest(graph, updated);
    }
  }
  if (getenv("FRP_FUZZ_TRACE"))
    fprintf(stderr, "%d observables at the end\n", int(graph->observableCount()));
  graph->shutdown(true);
  delete modules;
  svm_destroy_vm(vm);
  delete graph;
  return 0;
}
