// CompileHost: what a compile step needs of the script world it compiles for: its heap,
// its default language bits, and the routes a diagnostic takes (the diagnostic callback,
// the compile-error handler and the VM last error). A VM adapts itself to this interface;
// StandaloneCompileHost serves tools and tests that compile without a VM.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

// The record handed to the diagnostic callback.
struct CompilerDiagnostic
{
  int32_t id;         // the row's numeric id (-1 for errors)
  const char *textId; // the row's text id ("" for errors)
  int32_t line;
  int32_t column;
  int32_t width;
  const char *message; // formatted, with its severity prefix, without the excerpt
  const char *sourceName;
  bool isError;
};

// Default language bits of a fresh world: the delete operator forbidden, and switch,
// case and default ordinary identifiers.
inline constexpr uint64_t DEFAULT_LANGUAGE_BITS = 0x14;

class SDVM;

class CompileHost
{
public:
  virtual ~CompileHost() = default;

  // The world's heap. Frees and resizes pass the size the block was asked with.
  virtual void *heapAlloc(size_t size) = 0;
  virtual void heapFree(void *block, size_t size) = 0;

  virtual uint64_t defaultLanguageBits() const = 0;
  virtual void setDefaultLanguageBits(uint64_t bits) = 0;
  // The world's compiler option word (bit 0x2: closure hoisting).
  virtual uint64_t compilerOptions() const { return 0; }

  // The host's diagnostic callback; called only when hasDiagnosticCallback().
  virtual bool hasDiagnosticCallback() const { return false; }
  virtual void diagnosticCallback(const CompilerDiagnostic &) {}
  // The compile-error handler (kind 0 hint, 1 warning, 2 error); excerpt may be null.
  virtual bool hasCompileErrorHandler() const { return false; }
  virtual void compileErrorHandler(int /*kind*/, const char * /*message*/, const char * /*sourceName*/, int64_t /*line*/,
                                   int64_t /*column*/, const char * /*excerpt*/)
  {
  }
  // Makes a string copy of the message the world's last error.
  virtual void setLastError(const char *message) = 0;
  // The VM the compilation runs for, when there is one (the analyzer asks it about
  // host values).
  virtual SDVM *compilingVirtualMachine() const { return nullptr; }
  // A statement line entry was recorded for the function being compiled.
  virtual void statementLineAdded(const char * /*sourceName*/, int64_t /*line*/) {}
};

// A world of its own over the engine default heap, with optional routes given as
// functions. Used by tools that parse without a VM, and by the tests.
class StandaloneCompileHost : public CompileHost
{
public:
  using DiagnosticFn = std::function<void(const CompilerDiagnostic &)>;
  using CompileErrorFn = std::function<void(int kind, const char *message, const char *sourceName, int64_t line, int64_t column,
                                            const char *excerpt)>;

  void *heapAlloc(size_t size) override;
  void heapFree(void *block, size_t size) override;
  uint64_t defaultLanguageBits() const override { return defaultBits; }
  void setDefaultLanguageBits(uint64_t bits) override { defaultBits = bits; }
  uint64_t compilerOptions() const override { return optionBits; }
  bool hasDiagnosticCallback() const override { return bool(onDiagnostic); }
  void diagnosticCallback(const CompilerDiagnostic &d) override { onDiagnostic(d); }
  bool hasCompileErrorHandler() const override { return bool(onCompileError); }
  void compileErrorHandler(int kind, const char *message, const char *sourceName, int64_t line, int64_t column,
                           const char *excerpt) override
  {
    onCompileError(kind, message, sourceName, line, column, excerpt);
  }
  void setLastError(const char *message) override { lastError = message ? message : ""; }

  uint64_t defaultBits = DEFAULT_LANGUAGE_BITS;
  uint64_t optionBits = 0;
  DiagnosticFn onDiagnostic;
  CompileErrorFn onCompileError;
  std::string lastError;
  // Bytes handed out and not yet given back: lets tests see that every path frees.
  int64_t bytesInUse = 0;

  // Blocks of an arena chunk's size that a standalone host frees wait in a cache shared
  // by the process (at most CHUNK_CACHE_LIMIT bytes) for the next parse to take: the
  // system allocator would otherwise give a finished parse's tree back to the system,
  // and every parse after it would fault its tree in afresh page by page.
  static constexpr size_t CHUNK_CACHE_LIMIT = size_t(64) << 20;
  // Bytes waiting in the cache now.
  static size_t cachedChunkBytes();
  // Gives every cached block back to the heap.
  static void releaseCachedChunks();
};
