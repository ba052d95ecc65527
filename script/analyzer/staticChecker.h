// The static analyzer's entry: the passes over one module, the process-wide registry of
// global names with its report over every module seen, the text-level whitespace check
// and the names the host provides. Linking this library installs it behind the
// compiler's analyzer seam.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/compiler/syntaxTree.h"
#include "script/vm/sdObject.h"

class SDVM;
class CompilationContext;

namespace SDCompilation
{
class StaticChecker
{
public:
  explicit StaticChecker(CompilationContext *ctx) : context(ctx) {}
  CompilationContext *context;

  // "space-at-eol" for the last space or tab before each line end of the text (the
  // text's last byte is never looked at).
  static void checkTrailingWhitespace(SDVM *vm, const char *sourceName, const char *text, size_t length);
  // Redefined and undefined global names over every module recorded so far, to the
  // VM's compile-error handler (nothing without one).
  static void reportGlobalNameIssues(SDVM *vm);
  // Adds the string keys of a bindings table to the names the host provides.
  static void mergeKnownBindings(const tagSDObject &bindings);
  static bool isKnownGlobalName(const char *name);
};

void run_static_analysis(StaticChecker &checker, RootBlock *root, const tagSDObject &bindings);

struct GlobalNameRecord
{
  const char *sourceName; // into the registry's source names: valid for the process
  int32_t line;
  int32_t column;
  bool suppressed;
};

// Appends a record for the name (declared or used) at the node, unless a record of the
// same source, line and column is listed already (a module analysed again).
void record_global_name(bool declared, CompilationContext *context, int row, const char *name, const Node *node);
// The records of a name, in the order they were made (empty when none).
std::vector<GlobalNameRecord> global_name_records(bool declared, const char *name);
// Empties the registry; for tests, which must not see each other's modules.
void clear_global_name_registry();

// Puts the analyzer behind the compiler's seam (done when the library is linked in).
void install_static_analyzer();
} // namespace SDCompilation
