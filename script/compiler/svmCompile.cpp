// Embedding interface: compiling source text into closures, either in one step or over
// a kept syntax tree (parse, list imports, analyse, generate), the tree and bytecode
// listings, the static-memo reset, and the process-wide warning switches. Linking the
// compiler installs its compile call behind the VM's seam for the base library.
#include "script/compiler/analyzerSeam.h"
#include "script/compiler/bytecodeListing.h"
#include "script/compiler/compiler.h"
#include "script/compiler/compilerStreams.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/treeDump.h"
#include "script/vm/svmApi.h"
#include "script/vm/vmSeam.h"

#include <string.h>

namespace
{
// A negative length means the text ends at its terminating zero. Null text has length 0 whatever
// length says, which matches the empty string the callers pass in its place: null with length 10
// becomes "" and 0, so nothing is read past the end.
size_t text_length(const char *source, int64_t length)
{
  if (!source)
    return 0;
  return length < 0 ? strlen(source) : size_t(length);
}

// Wraps a freshly made prototype into a closure without environment and pushes it.
void push_new_closure(SDVM *vm, ValueRef &proto)
{
  ValueRef closure;
  vm->makeClosure(closure.value, proto.value.proto);
  vm->push(closure.value);
}

// Accepts a closure or a bare prototype. Other types give null, which svm_reset_static_memos takes
// as nothing to reset.
SDFunctionProto *proto_of(const tagSDObject &value)
{
  if (value.type == SDTYPE_CLOSURE)
    return value.closure->proto;
  if (value.type == SDTYPE_FUNCPROTO)
    return value.proto;
  return nullptr;
}
} // namespace

// Returns 0 with the new closure pushed on the VM's stack, or -1 without reaching the push, so a
// caller must pop only after a 0.
int64_t svm_compile_source(SDVM *vm, const char *source, int64_t length, const char *sourceName, bool raiseError,
                           const tagSDObject *bindings)
{
  ValueRef proto;
  if (!SDCompilation::compile_source(vm, source ? source : "", text_length(source, length), bindings, sourceName, proto,
                                     raiseError))
    return -1;
  push_new_closure(vm, proto);
  return 0;
}

AstHolder *svm_create_ast_holder(SDVM *vm)
{
  return SDCompilation::create_ast_holder(vm);
}

void svm_release_ast(SDVM *, AstHolder *holder)
{
  SDCompilation::release_ast_holder(holder);
}

AstHolder *svm_parse_to_ast(SDVM *vm, const char *source, int64_t length, const char *sourceName, bool keepComments,
                            bool raiseError)
{
  return SDCompilation::parse_source(vm, source ? source : "", text_length(source, length), sourceName, keepComments, raiseError);
}

// Follows the same stack rule as svm_compile_source: one closure pushed on 0, and no push here on
// -1. The source text is handed over again along with the tree.
int64_t svm_generate_from_ast(SDVM *vm, AstHolder *holder, const tagSDObject *bindings, const char *source, int64_t length,
                              bool raiseError)
{
  ValueRef proto;
  if (!SDCompilation::translate_ast(vm, holder, bindings, source ? source : "", text_length(source, length), proto, raiseError))
    return -1;
  push_new_closure(vm, proto);
  return 0;
}

// Turns the success flag into 0 or -1. The count and array written here are the pair that
// svm_free_imports takes back.
int64_t svm_list_imports(SDVM *vm, AstHolder *holder, int32_t *outCount, ImportInfo **outArray)
{
  return SDCompilation::collect_imports(vm, holder, outCount, outArray) ? 0 : -1;
}

void svm_free_imports(SDVM *vm, int32_t count, ImportInfo *array)
{
  SDCompilation::free_imports(vm, count, array);
}

void svm_analyze_ast(SDVM *vm, AstHolder *holder, const tagSDObject *bindings, const char *source, int64_t length)
{
  SDCompilation::analyze_source(vm, holder, bindings, source ? source : "", text_length(source, length));
}

// The seam's entries may be empty, in which case this check and the analyzer calls below do
// nothing.
void svm_check_source_text(SDVM *vm, const char *sourceName, const char *source, int64_t length)
{
  if (auto check = SDCompilation::analyzer_seam().checkTrailingWhitespace)
    check(vm, sourceName, source ? source : "", text_length(source, length));
}

void svm_report_global_name_issues(SDVM *vm)
{
  if (auto report = SDCompilation::analyzer_seam().reportGlobalNameIssues)
    report(vm);
}

// Does nothing without bindings, since the seam's function takes a reference and the pointer has
// to be tested before it is dereferenced.
void svm_merge_known_bindings(const tagSDObject *bindings)
{
  auto merge = SDCompilation::analyzer_seam().mergeKnownBindings;
  if (bindings && merge)
    merge(*bindings);
}

void svm_reset_analyzer_settings()
{
  if (auto reset = SDCompilation::analyzer_seam().resetSettings)
    reset();
}

// False means either that no loader is installed or that the loader returned false; the caller
// cannot tell the two apart.
bool svm_load_analyzer_config(const char *path)
{
  auto load = SDCompilation::analyzer_seam().loadConfig;
  return load && load(path);
}

bool svm_apply_analyzer_config(const KeyValueFile &file)
{
  auto apply = SDCompilation::analyzer_seam().applyConfig;
  return apply && apply(file);
}

// A missing holder is passed on as a null root instead of being dereferenced.
void svm_dump_ast(SDVM *, AstHolder *holder, bool showPositions, SDCompilation::OutputStream &out)
{
  SDCompilation::dump_ast(holder ? holder->root : nullptr, showPositions, out);
}

void svm_dump_bytecode(SDVM *, tagSDObject value, SDCompilation::OutputStream &out, int64_t marked)
{
  SDCompilation::dump_function_value(out, value, marked);
}

void svm_reset_static_memos(SDVM *vm, tagSDObject value)
{
  if (SDFunctionProto *proto = proto_of(value))
    SDCompilation::reset_static_memos(proto, vm->shared);
}

// A null name yields false without a lookup.
bool svm_switch_warning_by_name(const char *textId, bool enable)
{
  return textId && CompilationContext::switchDiagnosticState(textId, enable);
}

bool svm_switch_warning_by_id(int32_t id, bool enable)
{
  return CompilationContext::switchDiagnosticStateById(id, enable);
}

void svm_set_all_warnings(bool enable)
{
  CompilationContext::switchSyntaxWarningsState(enable);
}

void svm_print_warning_list(FILE *out)
{
  if (!out)
    return;
  SDCompilation::FileOutputStream stream(out);
  CompilationContext::printDiagnosticsInfo(stream);
}

// Replaces the hook set before; one hook is kept per VM.
void svm_set_compile_line_hook(SDVM *vm, CompileLineHook hook)
{
  vm->compileLineHook = hook;
}

namespace
{
// Returns a value only so that it can serve as the initializer of a global variable.
int install_compile_seam()
{
  CompileSeam seam;
  seam.compileSource = svm_compile_source;
  set_compile_seam(seam);
  return 1;
}
} // namespace

// Named by the library's link options, so that every program linking the compiler keeps
// this object and so the installation.
extern "C" int orvan_script_compiler_anchor;
// The initializer is a function call, so the seam is filled in during static initialization, as a
// side effect of giving this variable the value 1.
int orvan_script_compiler_anchor = install_compile_seam();
