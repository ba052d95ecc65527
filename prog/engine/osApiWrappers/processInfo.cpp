#include "prog/engine/osApiWrappers/processInfo.h"

#include <atomic>
#include <errno.h>
#include <unistd.h>

namespace
{
std::atomic<void *> main_window{nullptr};
std::atomic<void *> app_instance_handle{nullptr};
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

const char *get_process_name() { return program_invocation_short_name; }
