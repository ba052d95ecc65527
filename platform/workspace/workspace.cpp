#include "platform/workspace/workspace.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace
{
constexpr const char *DEFAULT_OPENER = "xdg-open";

// Guards the opener's name.
std::mutex opener_lock;
std::string opener_program = DEFAULT_OPENER;

std::string current_opener()
{
  std::lock_guard<std::mutex> guard(opener_lock);
  return opener_program;
}

// The started program runs on its own; a detached waiter collects its exit
// status so that it does not stay behind as a zombie.
void reap_in_background(pid_t pid)
{
  std::thread(
      [pid]
      {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
      })
      .detach();
}

int spawn(const char *program, bool search_path, const std::vector<const char *> &args)
{
  std::vector<char *> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char *>(program));
  for (const char *arg : args)
    argv.push_back(const_cast<char *>(arg));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int err = search_path ? posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ)
                              : posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ);
  if (err != 0)
    return err;
  reap_in_background(pid);
  return 0;
}

int run_opener(const char *target)
{
  const std::string opener = current_opener();
  // An opener path with a slash is taken as it is; a bare name is searched in PATH.
  return spawn(opener.c_str(), opener.find('/') == std::string::npos, {target});
}
} // namespace

int workspace_open_url(const char *url)
{
  if (!url || !*url || url[0] == '-')
    return EINVAL;
  return run_opener(url);
}

int workspace_open_folder(const char *path)
{
  if (!path || !*path)
    return EINVAL;
  // A relative folder name starting with '-' would read as an option.
  if (path[0] == '-')
    return run_opener(("./" + std::string(path)).c_str());
  return run_opener(path);
}

int workspace_launch_program(const char *program, const char *const *args, int argc)
{
  if (!program || !*program || argc < 0 || (argc > 0 && !args))
    return EINVAL;
  std::vector<const char *> list;
  for (int i = 0; i < argc; i++)
  {
    if (!args[i])
      return EINVAL;
    list.push_back(args[i]);
  }
  return spawn(program, false, list);
}

void workspace_set_opener(const char *program)
{
  std::lock_guard<std::mutex> guard(opener_lock);
  opener_program = program && *program ? program : DEFAULT_OPENER;
}
