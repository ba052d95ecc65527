// Takes arbitrary text down the kept-tree road of the embedding interface: parse with
// comments kept, list the leading imports, dump the tree, check line-end whitespace,
// generate, list and reset the closure. The road must agree with the one-step compile
// (comment switches silence warnings only, never errors), every import record must be
// whole, and the whitespace check reports at most once per line end. Inputs holding
// "pure" are skipped: a constant may call a pure script function at compile time.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "script/compiler/compiler.h"
#include "script/compiler/compilerStreams.h"
#include "script/compiler/syntaxTree.h"
#include "script/vm/svmApi.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 1 << 16;

int64_t g_reports = 0;

void count_report(SDVM *, int, const char *, const char *, int64_t, int64_t, const char *)
{
  g_reports++;
}

void check_imports(SDVM *vm, AstHolder *holder)
{
  int32_t count = -1;
  ImportInfo *list = nullptr;
  check(svm_list_imports(vm, holder, &count, &list) == 0);
  check(count >= 0);
  check((count == 0) == (list == nullptr));
  for (int32_t i = 0; i < count; i++)
  {
    check(list[i].moduleName != nullptr);
    check(list[i].slotCount >= 0);
    check((list[i].slotCount == 0) == (list[i].slots == nullptr));
    for (int32_t k = 0; k < list[i].slotCount; k++)
      check(list[i].slots[k].name != nullptr);
    check(list[i].line >= 1);
  }
  svm_free_imports(vm, count, list);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT || memmem(data, size, "pure", 4))
    return 0;
  const char *src = reinterpret_cast<const char *>(data);
  SDVM *vm = svm_create_vm(64);
  check(vm != nullptr);
  svm_set_compile_error_handler(vm, count_report);

  int64_t lineEnds = 0;
  for (size_t i = 1; i < size; i++)
    lineEnds += data[i] == '\n' || data[i] == '\r' || data[i] == 0;
  g_reports = 0;
  svm_check_source_text(vm, "fuzz.mrl", src, int64_t(size));
  check(g_reports <= lineEnds);

  bool oneStep = svm_compile_source(vm, src, int64_t(size), "fuzz.mrl", false, nullptr) == 0;
  if (oneStep)
    svm_pop(vm, 1);

  AstHolder *holder = svm_parse_to_ast(vm, src, int64_t(size), "fuzz.mrl", true, false);
  if (!holder)
    check(!oneStep);
  else
  {
    check_imports(vm, holder);
    SDCompilation::MemoryOutputStream tree;
    svm_dump_ast(vm, holder, true, tree);
    check(tree.size() > 0);
    bool generated = svm_generate_from_ast(vm, holder, nullptr, src, int64_t(size), false) == 0;
    check(generated == oneStep);
    if (generated)
    {
      tagSDObject closure;
      svm_get_handle(vm, -1, &closure);
      SDCompilation::MemoryOutputStream listing;
      svm_dump_bytecode(vm, closure, listing, 0);
      check(listing.size() > 0);
      svm_reset_static_memos(vm, closure);
      svm_pop(vm, 1);
    }
    svm_release_ast(vm, holder);
  }
  check(svm_get_top(vm) == 0);
  svm_destroy_vm(vm);
  return 0;
}
