// Demo step: a script keeps a shopping cart in Watched values and derives a total and a
// label with Computed values; three host passes change the cart and each ends with the
// graph's deferred update, which calls the subscribers; then the graph's statistics.
#include "demo/demoScript.h"
#include "prog/daruRoda/marlet/frp/frpGraph.h"

#include <stdio.h>

#include <filesystem>
#include <memory>
#include <string>

namespace
{
// Pass 0 gives 1 item at 10, a total of 10. Pass 1 changes both the cart and the price before the
// host's update, giving 2 * 12 = 24. Pass 2 sets 12 again, so the values stay. The label reads
// total, itself a Computed, so a cart change reaches it by two paths.
const char *FRP_SCRIPT = R"MRL(// Page state in observables.
let frp = require("frp")
let { Watched, Computed } = frp
let cart = Watched([])
let price = Watched(10)
let total = Computed(@() cart.get().len() * price.get())
let label = Computed(@() $"{cart.get().len()} items, {total.get()} coins")
label.subscribe(@(v) print($"      label: {v}\n"))
total.subscribe(@(v) print($"      total: {v}\n"))
let passes = [
  function() { cart.mutate(@(c) c.append("sword")) },
  function() {
    cart.mutate(@(c) c.append("shield"))
    price.set(12)
  },
  @() price.set(12) // the same price: nothing to tell
]
return {
  pass = @(n) passes[n](),
  stats = @() frp.gather_graph_stats(),
  label = @() label.get()
}
)MRL";

// Calls the named function of the script's returned table. A negative argument means none is
// passed, so the count given to the call is 2 with an argument and 1 without; the null pushed
// first is the function's "this".
bool call_export(const Sdbind::Object &exports, const char *name, int64_t argument, Sdbind::Object *result)
{
  SDVM *vm = exports.getVM();
  int64_t top = svm_get_top(vm);
  exports.getSlot(name).push();
  svm_push_null(vm);
  if (argument >= 0)
    svm_push_int(vm, argument);
  bool ok = svm_call_closure(vm, argument >= 0 ? 2 : 1, true, true) == 0;
  // The result is taken from the top of the stack before svm_set_top drops it. Restoring the saved
  // top also clears what a failed call left behind.
  if (ok && result)
    *result = Sdbind::Object::fromStack(vm, -1);
  svm_set_top(vm, top);
  return ok;
}
} // namespace

bool run_frp_demo(const std::string &workDir)
{
  printf("  reactive state for scripts (frp):\n");
  std::string folder = workDir + "/frp";
  std::filesystem::create_directories(folder);
  // Held outside the callbacks because the first one creates the graph and the second one uses it.
  std::unique_ptr<sdfrp::FrpGraph> graph;
  return demo_run_main_script(
      folder + "/cart.mrl", FRP_SCRIPT,
      [&graph](SdModules &modules)
      {
        // The module has to be registered before the script runs, as its first statement requires
        // "frp".
        sdfrp::bind_frp(&modules);
        graph = std::make_unique<sdfrp::FrpGraph>(modules.getVM(), "demo", 1024);
      },
      [&graph](const Sdbind::Object &exports)
      {
        bool ok = true;
        for (int pass = 0; pass < 3 && ok; pass++)
        {
          printf("    host pass %d\n", pass + 1);
          // The pass number is also the index into the script's passes array, so the loop bound
          // must match that array's length of 3.
          ok = call_export(exports, "pass", pass, nullptr);
          std::string error;
          if (!graph->updateDeferred(error))
          {
            printf("    FRP updateDeferred failed: %s\n", error.c_str());
            ok = false;
          }
        }
        Sdbind::Object stats, label;
        ok = ok && call_export(exports, "stats", -1, &stats) && call_export(exports, "label", -1, &label);
        if (ok)
        {
          printf("    gather_graph_stats():");
          for (const char *key :
               {"watchedTotal", "watchedUnused", "watchedUnsubscribed", "computedTotal", "computedUnused", "computedUnsubscribed",
                "usecUsedComputed", "usecUnusedComputed", "usecSubscribers", "usecTrigger", "usecUpdateDeferred"})
            printf(" %s=%d", key, int(svm_get_handle_int(&stats.getSlot(key).getHandle())));
          printf("\n");
          Sdbind::StringArg text = label.toStringArg();
          // The expected text comes from the second pass: two items at price 12. A label that is
          // not a string may give null chars, so that is tested first.
          ok = text.chars && std::string(text.chars) == "2 items, 24 coins";
        }
        // The host lets go of its script values, then shuts the graph down, all inside the
        // callback. The graph object itself is destroyed only when run_frp_demo returns.
        stats.reset();
        label.reset();
        graph->shutdown(true);
        return ok;
      });
}
