// Runs decoded sequences of DataBlock operations on one machine: documents, views of
// sub-blocks, removal, clearing, reset, setFrom (own children included), block assignment,
// text loads of fuzz bytes, releases and uses of old views. Each operation answers or
// raises a script error (a view of a destroyed block refuses); nothing may crash, leak or
// touch freed memory.
#include "fuzz/scriptStepsFuzzUtil.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"

#include <string.h>

namespace
{
// One step: op(a, b, n, text) over values of the pool; the result replaces a pool entry.
// Every operation runs in a try, so a raised error only leaves null.
const char STEPS[] = R"(
let names = ["a", "b", "c", "len", "x"]
let steps = [
  @(a, b, n, t) D(),
  @(a, b, n, t) D(a),
  @(a, b, n, t) clone a,
  @(a, b, n, t) a.getBlock(n % 4),
  @(a, b, n, t) a.addBlock(names[n % 5]),
  @(a, b, n, t) a.addNewBlock(names[n % 5]),
  @(a, b, n, t) a.removeBlock(names[n % 5]),
  @(a, b, n, t) a.removeBlockById(n % 4),
  function(a, b, n, t) { a.clearData(); return a },
  function(a, b, n, t) { a.reset(); return a },
  function(a, b, n, t) { a.setFrom(b); return b },
  function(a, b, n, t) { a[names[n % 5]] = b; return b },
  function(a, b, n, t) { a[names[n % 5]] <- b; return b },
  function(a, b, n, t) { a[names[n % 5]] = n; return a },
  @(a, b, n, t) a.loadFromText(t, n - 128),
  @(a, b, n, t) a.formatAsString(n % 3, n % 5 - 1, n % 7 - 1),
  @(a, b, n, t) a[names[n % 5]],
  @(a, b, n, t) a % names[n % 5],
  function(a, b, n, t) { let r = []; foreach (k, v in a) r.append(v); return r },
  @(a, b, n, t) a.getBlockByNameEx(names[n % 5]),
  function(a, b, n, t) { a.setParamsFrom(b); return a },
  function(a, b, n, t) { a.setParamFrom(names[n % 5], b, n % 3); return a },
  @(a, b, n, t) a.len(),
  @(a, b, n, t) null,
]
return function(op, a, b, n, t) {
  try { return steps[op % steps.len()](a, b, n, t) } catch (e) { return null }
}
)";

void quiet(SDVM *, const char *, ...) {}
constexpr int POOL = 8;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // No BLK report may stop the process: reports of bad text go to the load's own reporter.
  DataBlock::parseErrorIsFatal = false;
  DataBlock::typeConflictIsFatal = false;
  DataBlock::missingParamIsFatal = false;
  DataBlock::wrongTypeQueryIsFatal = false;
  SDVM *vm = svm_create_vm(256);
  svm_set_print_functions(vm, quiet, quiet);
  auto *modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  bindmarlet::bind_orvan_math(modules);
  bindmarlet::bind_datablock(*modules, false);
  {
    Sdbind::Object step = compile_fuzz_steps(vm, *modules, "DataBlock", "D", STEPS, sizeof(STEPS) - 1);
    Sdbind::Object pool[POOL];
    // Input: 4-byte steps (op, a | result << 4, b, n); after a 0xFF 0xFF pair, the rest is
    // the text the loads parse.
    size_t steps = size;
    for (size_t i = 0; i + 1 < size; i++)
      if (data[i] == 0xFF && data[i + 1] == 0xFF)
      {
        steps = i;
        break;
      }
    const size_t textAt = steps + 2 <= size ? steps + 2 : size;
    const size_t textLen = size - textAt > 4096 ? 4096 : size - textAt;
    for (size_t at = 0; !step.isNull() && at + 4 <= steps && at < 4 * 96; at += 4)
    {
      const uint8_t *p = data + at;
      step.push();
      svm_push_null(vm);
      svm_push_int(vm, p[0]);
      pool[p[1] % POOL].push(vm);
      pool[p[2] % POOL].push(vm);
      svm_push_int(vm, p[3]);
      svm_push_string(vm, reinterpret_cast<const char *>(data + textAt), int64_t(textLen));
      if (svm_call_closure(vm, 6, true, false) == 0)
        pool[(p[1] >> 4) % POOL] = Sdbind::Object::fromStack(vm, -1);
      svm_set_top(vm, 0);
      // Some steps release the pool's objects; a collection frees cycles between them.
      if (p[0] == 0xFE)
        svm_collect_garbage(vm);
    }
  }
  delete modules;
  svm_destroy_vm(vm);
  if (DataBlock::sharedEmptyBlock.paramCount() || DataBlock::sharedEmptyBlock.blockCount())
    __builtin_trap();
  return 0;
}
