// Memory-inspection natives: how much VM memory a value and everything reachable from
// it occupies, by kind, from the allocation sizes of the VM's objects; and the four
// calls of a memory tracer this build does not contain, which only log that.
#pragma once

#include "script/vm/svmApi.h"

int64_t get_marlet_object_size(SDVM *vm);
int64_t get_marlet_object_size_as_string(SDVM *vm);
int64_t is_marlet_object_larger_than(SDVM *vm);

namespace sdmemtrace
{
void reset_statistics_for_current_vm();
void reset_all();
void dump_statistics_for_current_vm(SDVM *vm, int64_t level);
void dump_all(const char *name, int64_t level);
} // namespace sdmemtrace

// Binds the natives of "orvan.memtrace" (the three size natives, reset_cur_vm,
// reset_all, dump_cur_vm, dump_all, set_huge_alloc_threshold) into the table on the
// stack top, which stays there. 0.
int64_t svm_register_memtrace_natives(SDVM *vm);
