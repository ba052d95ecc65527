// Parses arbitrary text as a Marlet source with its comments kept, then dumps the tree,
// on one script world whose default language bits are reset for every input. A parse
// either gives a tree or sets the last error; the error path frees everything (LSan),
// the nesting limit keeps every walk shallow, and every byte of the world's heap that
// the parse took is given back.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "script/compiler/compilerArena.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/parseSource.h"
#include "script/compiler/treeDump.h"
#include "script/vm/scriptWorld.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 1 << 16;

// Counts what the parse takes from the world's heap and gives back.
class CountingHost : public CompileHost
{
public:
  explicit CountingHost(VmSharedState *ss) : world(ss) {}
  void *heapAlloc(size_t size) override
  {
    inUse += int64_t(size);
    return svm_heap_alloc(world->heap, size);
  }
  void heapFree(void *block, size_t size) override
  {
    inUse -= int64_t(size);
    svm_heap_free(world->heap, block, size);
  }
  uint64_t defaultLanguageBits() const override { return world->languageFeatures; }
  void setDefaultLanguageBits(uint64_t bits) override { world->languageFeatures = bits; }
  void setLastError(const char *message) override { lastError = message ? message : ""; }

  VmSharedState *world;
  int64_t inUse = 0;
  std::string lastError;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT)
    return 0;
  static ScriptWorld world;
  world->languageFeatures = VmSharedState::DEFAULT_LANGUAGE_FEATURES;
  CountingHost host(world.get());
  {
    CompilerArena ast(&host, "AST");
    SourceComments comments(&host);
    const char *src = reinterpret_cast<const char *>(data);
    SDCompilation::RootBlock *root = SDCompilation::parse_to_root(&ast, &host, src, size, "fuzz.mrl", &comments, false);
    check(root || !host.lastError.empty());
    check(!root || host.lastError.empty());
    SDCompilation::MemoryOutputStream out;
    SDCompilation::dump_ast(root, true, out);
    check(out.size() > 0);
  }
  check(host.inUse == 0);
  return 0;
}
