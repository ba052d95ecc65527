// The first steps of the program's entry point that belong to the engine: the early start-up
// sequence and the application handle.
#pragma once

// Calibrates the profile timer, describes the processor, builds the case tables from the
// current locale and records the calling thread as the main thread. Runs once, on the main
// thread, before other threads exist.
void ovs_early_init();

// Stores the application instance handle; the second argument is not used.
void ovs_set_app_handle(void *handle, void *unused = nullptr);
