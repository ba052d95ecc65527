/*
 * Passes a compile's requests on to the world's shared state and the compiling VM, keeping nothing
 * of its own but the last error message.
 */
#include "script/compiler/worldCompileHost.h"

#include "script/vm/sdVM.h"
#include "script/vm/sharedState.h"
#include "script/vm/vmHeap.h"

void *WorldCompileHost::heapAlloc(size_t size)
{
  return svm_heap_alloc(world->heap, size);
}
void WorldCompileHost::heapFree(void *block, size_t size)
{
  svm_heap_free(world->heap, block, size);
}
uint64_t WorldCompileHost::defaultLanguageBits() const
{
  return world->languageFeatures;
}
uint64_t WorldCompileHost::compilerOptions() const
{
  return world->compilerOptions;
}
// Writes to the shared world, so the new bits outlast this host and are what another host over the
// same world reads.
void WorldCompileHost::setDefaultLanguageBits(uint64_t bits)
{
  world->languageFeatures = bits;
}
bool WorldCompileHost::hasDiagnosticCallback() const
{
  return world->diagnosticCallback != nullptr;
}
// Calls the pointer without a test, so ask hasDiagnosticCallback first; compileErrorHandler
// depends on hasCompileErrorHandler in the same way.
void WorldCompileHost::diagnosticCallback(const CompilerDiagnostic &d)
{
  world->diagnosticCallback(compilingVm, &d);
}
bool WorldCompileHost::hasCompileErrorHandler() const
{
  return world->compileErrorHandler != nullptr;
}

void WorldCompileHost::compileErrorHandler(int kind, const char *message, const char *sourceName, int64_t line, int64_t column,
                                           const char *excerpt)
{
  world->compileErrorHandler(compilingVm, kind, message, sourceName, line, column, excerpt);
}

void WorldCompileHost::setLastError(const char *message)
{
  // A null message is kept as an empty string, since std::string cannot be built from null, but
  // the setter still receives the null.
  lastError = message ? message : "";
  if (lastErrorSetter)
    lastErrorSetter(compilingVm, message);
}

void WorldCompileHost::statementLineAdded(const char *sourceName, int64_t line)
{
  if (compilingVm && compilingVm->compileLineHook)
    compilingVm->compileLineHook(compilingVm, sourceName, line);
}
