// Small process facts: the process id, ending the process at once, and the
// application's window and instance handles.
#pragma once

// Ends the process with `code` without running exit handlers or flushing streams.
[[noreturn]] void terminate_process(int code);
int get_process_id();

// The main window (parent of message boxes, holder of the title); null until set.
void set_main_window(void *window);
void *get_main_window();
void set_app_instance_handle(void *handle);
void *get_app_instance_handle();

// The process name as UTF-8 text.
const char *get_process_name();
