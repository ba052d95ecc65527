// What the static analyzer offers before its checks exist: the text-level check for
// whitespace before line ends, the host-provided global names, and an empty report of
// the global names that analyses would gather.
#include <set>
#include <string>

#include "script/compiler/compiler.h"
#include "script/compiler/worldCompileHost.h"
#include "script/vm/sdTable.h"
#include "script/vm/sdVM.h"

namespace SDCompilation
{
namespace
{
// Names the host provides to every module, gathered from the bindings tables seen. One
// per process and unlocked: analyses run on the thread that owns the VMs.
std::set<std::string> &known_global_names()
{
  static std::set<std::string> names;
  return names;
}
} // namespace

void StaticChecker::checkTrailingWhitespace(SDVM *vm, const char *sourceName, const char *text, size_t length)
{
  // Only errors become the VM's last error, and this check reports warnings.
  WorldCompileHost host(vm->shared, vm);
  CompilerArena arena(&host, "tmp");
  CompilationContext context(&host, &arena, sourceName ? sourceName : "", text, length, nullptr, true);
  int line = 1;
  int column = 1;
  for (size_t i = 0; i + 1 < length; i++, column++)
  {
    char c = text[i];
    char next = text[i + 1];
    if ((c == ' ' || c == '\t') && (next == '\n' || next == '\r' || next == 0))
      context.reportDiagnostic(DR_SPACE_AT_EOL, line, column - 1, 1);
    else if (c == '\n')
    {
      line++;
      column = 0;
    }
  }
}

void StaticChecker::reportGlobalNameIssues(SDVM *) {}

void StaticChecker::mergeKnownBindings(const tagSDObject &bindings)
{
  if (bindings.type != SDTYPE_TABLE)
    return;
  tagSDObject position = make_integer(0);
  tagSDObject key;
  tagSDObject value;
  int64_t next;
  while ((next = bindings.table->next(false, position, key, value)) >= 0)
  {
    if (key.type == SDTYPE_STRING)
      known_global_names().emplace(key.string->chars, size_t(key.string->length));
    position = make_integer(next);
  }
}

bool StaticChecker::isKnownGlobalName(const char *name)
{
  return name && known_global_names().count(name) != 0;
}

void reset_analyzer_settings() {}
} // namespace SDCompilation
