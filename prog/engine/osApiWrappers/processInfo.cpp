#include "prog/engine/osApiWrappers/processInfo.h"

#include <atomic>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace
{
std::atomic<void *> main_window{nullptr};
std::atomic<void *> app_instance_handle{nullptr};

constexpr size_t PROCESS_NAME_SIZE = 256;
// The C library's name points into the argument memory, which a process title overwrites;
// this copy is taken during static initialisation, before the entry point can set one.
struct ProcessNameCopy
{
  char text[PROCESS_NAME_SIZE];
  ProcessNameCopy() { snprintf(text, sizeof(text), "%s", program_invocation_short_name); }
};
const ProcessNameCopy process_name_copy;
} // namespace

void terminate_process(int code)
{
  _exit(code);
}

int get_process_id()
{
  return int(getpid());
}

void set_main_window(void *window)
{
  main_window.store(window);
}

void *get_main_window()
{
  return main_window.load();
}

void set_app_instance_handle(void *handle)
{
  app_instance_handle.store(handle);
}

void *get_app_instance_handle()
{
  return app_instance_handle.load();
}

const char *get_process_name()
{
  return process_name_copy.text[0] ? process_name_copy.text : program_invocation_short_name;
}
