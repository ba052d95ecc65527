// WorldCompileHost: a compile host over a script world's shared state. Memory comes
// from the world's VM heap with sized frees, the default language bits are the
// world's, and diagnostics go to the world's diagnostic callback and compile-error
// handler with the VM that compiles. The VM last error is reached through a setter
// the VM installs (it owns the value model of its last error); until one is set the
// message is kept here.
#pragma once

#include <string>

#include "script/compiler/compileHost.h"

struct VmSharedState;
class SDVM;

class WorldCompileHost : public CompileHost
{
public:
  using LastErrorSetter = void (*)(SDVM *vm, const char *message);

  WorldCompileHost(VmSharedState *ss, SDVM *vm, LastErrorSetter setter = nullptr)
      : world(ss), compilingVm(vm), lastErrorSetter(setter)
  {
  }

  void *heapAlloc(size_t size) override;
  void heapFree(void *block, size_t size) override;
  uint64_t defaultLanguageBits() const override;
  void setDefaultLanguageBits(uint64_t bits) override;
  uint64_t compilerOptions() const override;
  bool hasDiagnosticCallback() const override;
  void diagnosticCallback(const CompilerDiagnostic &d) override;
  bool hasCompileErrorHandler() const override;
  void compileErrorHandler(int kind, const char *message, const char *sourceName, int64_t line, int64_t column,
                           const char *excerpt) override;
  void setLastError(const char *message) override;
  // Calls the compiling VM's compile-line hook when it has one.
  void statementLineAdded(const char *sourceName, int64_t line) override;
  SDVM *compilingVirtualMachine() const override { return compilingVm; }

  const std::string &keptLastError() const { return lastError; }
  VmSharedState *sharedState() const { return world; }

private:
  VmSharedState *world;
  SDVM *compilingVm;
  LastErrorSetter lastErrorSetter;
  std::string lastError;
};
