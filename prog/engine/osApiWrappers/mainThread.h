// Thread ids and which thread is the main (start-up) thread.
#pragma once

#include <stdint.h>

// Records the calling thread as the main thread; called once during early start-up.
void mark_main_thread();
// The calling thread's flag byte: true only on the thread that called mark_main_thread.
const bool *main_thread_flag();

// Kernel thread ids (the numbers under /proc/<pid>/task).
int64_t get_current_thread_id();
// 0 until mark_main_thread has run.
int64_t get_main_thread_id();
