// Writing thread call stacks into the log at debug level.
#pragma once

#include <stdint.h>

// For the calling thread (id 0, all bits, or its own id) logs
// "======> thread 0x%x(%d) callstack: %s" with 32 frames; for any other thread
// logs "Can dump only current thread's stack!".
void dump_thread_call_stack(intptr_t thread_id);
// Interrupts every thread of the process with SIGINT; each logs its own stack.
// Returns once every signalled thread has dumped.
void dump_all_thread_call_stacks();
