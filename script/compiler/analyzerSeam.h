// What the compiler and the VM's embedding interface need of the static analyzer, which
// stands above them: the analyzer installs these operations when it is linked in. Until
// then every analysis call does nothing and loading an analyzer configuration fails.
#pragma once

#include <stddef.h>

#include "script/vm/sdObject.h"

class SDVM;
class CompilationContext;
class KeyValueFile;

namespace SDCompilation
{
class RootBlock;

struct AnalyzerSeam
{
  // All passes over one module's root block, reporting through the context.
  void (*analyze)(CompilationContext *context, RootBlock *root, const tagSDObject &bindings) = nullptr;
  // "space-at-eol" over a source text.
  void (*checkTrailingWhitespace)(SDVM *vm, const char *sourceName, const char *text, size_t length) = nullptr;
  // Redefined and undefined global names over every module analysed so far.
  void (*reportGlobalNameIssues)(SDVM *vm) = nullptr;
  void (*mergeKnownBindings)(const tagSDObject &bindings) = nullptr;
  void (*resetSettings)() = nullptr;
  bool (*loadConfig)(const char *path) = nullptr;
  bool (*applyConfig)(const KeyValueFile &file) = nullptr;
};

void set_analyzer_seam(const AnalyzerSeam &seam);
const AnalyzerSeam &analyzer_seam();
} // namespace SDCompilation
