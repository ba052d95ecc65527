#include "platform/workspace/workspace.h"

#include "platform/bundle/bundle.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// Programs started here run on their own; their exit statuses are collected without a
// waiter per child: each start first collects the children that have ended, and one
// sweeper thread does the same every second, so an ended child stays a zombie for at
// most about a second. Only children started here are ever waited for.
constexpr auto SWEEP_PERIOD = std::chrono::seconds(1);

std::mutex children_lock; // guards children and sweeper_started
std::vector<pid_t> children;
bool sweeper_started = false;

void collect_ended_children()
{
  std::lock_guard<std::mutex> guard(children_lock);
  for (size_t i = 0; i < children.size();)
  {
    int status = 0;
    const pid_t done = waitpid(children[i], &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR))
    {
      i++;
      continue;
    }
    children[i] = children.back();
    children.pop_back();
  }
}

void reap_in_background(pid_t pid)
{
  std::lock_guard<std::mutex> guard(children_lock);
  children.push_back(pid);
  if (sweeper_started)
    return;
  sweeper_started = true;
  std::thread(
      []
      {
        for (;;)
        {
          std::this_thread::sleep_for(SWEEP_PERIOD);
          collect_ended_children();
        }
      })
      .detach();
}

// Starting a program without a PATH search. The C library's posix_spawn maps and
// unmaps a stack for its child at every start, and the child makes two signal-action
// calls for every signal before the exec (it resets even the signals already at their
// default): about a third of the time a caller waits for a start. This start runs the
// child on the caller's stack (vfork), asks once per signal and resets only the
// signals that have a handler. What the started program inherits is the same: its
// signal mask is ours, the signals we ignore stay ignored, every other one is at its
// default, and the C library's two reserved signals are ignored, as posix_spawn
// leaves them.

// The C library keeps the first two real-time signals for itself and refuses them to
// sigaction; the kernel's call sets them.
constexpr int FIRST_RESERVED_SIGNAL = 32;
constexpr int RESERVED_SIGNALS = 2;
constexpr int KERNEL_SIGNALS = 64;

// The kernel's signal action, its handler first as on every Linux target we build for;
// the fields after it stay zero: no flags, nothing blocked while handling.
struct KernelSignalAction
{
  void (*handler)(int);
  unsigned long rest[3];
};
using KernelSignalSet = uint64_t;

long set_signal_mask(int how, const KernelSignalSet *set, KernelSignalSet *old)
{
  return syscall(SYS_rt_sigprocmask, how, set, old, sizeof(KernelSignalSet));
}

struct ChildStart
{
  const char *program;
  char *const *argv;
  char *const *envp;
  KernelSignalSet mask; // the caller's, for the program
  volatile int error;   // set by the child when the exec failed
};

// The child until its exec: it shares our memory and runs on the caller's stack, so it
// makes only system calls, returns nowhere and writes nothing but start.error. Every
// signal is blocked until the mask is put back, so none of our handlers runs here.
[[noreturn]] __attribute__((noinline)) void run_child(ChildStart *start)
{
  for (int sig = 1; sig <= KERNEL_SIGNALS; sig++)
  {
    if (sig == SIGKILL || sig == SIGSTOP)
      continue;
    KernelSignalAction action = {};
    if (sig >= FIRST_RESERVED_SIGNAL && sig < FIRST_RESERVED_SIGNAL + RESERVED_SIGNALS)
    {
      action.handler = SIG_IGN;
      syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(KernelSignalSet));
      continue;
    }
    if (syscall(SYS_rt_sigaction, sig, nullptr, &action, sizeof(KernelSignalSet)) != 0 || action.handler == SIG_IGN ||
        action.handler == SIG_DFL)
      continue;
    // A handler of ours must not run in this child, which still shares our memory.
    action = {};
    action.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(KernelSignalSet));
  }
  set_signal_mask(SIG_SETMASK, &start->mask, nullptr);
  execve(start->program, start->argv, start->envp);
  start->error = errno;
  _exit(127);
}

// posix_spawn without file actions or attributes: 0 and the child's id, or the errno
// value of the failed start (a child whose exec failed has been waited for).
int start_program(pid_t *pid, const char *program, char *const *argv, char *const *envp)
{
  ChildStart start = {program, argv, envp, 0, 0};
  const KernelSignalSet all = ~KernelSignalSet(0);
  set_signal_mask(SIG_BLOCK, &all, &start.mask);
  // The parent waits in vfork until the child has run its exec or ended.
  const pid_t child = vfork();
  if (child == 0)
    run_child(&start);
  const int vfork_error = child < 0 ? errno : 0;
  set_signal_mask(SIG_SETMASK, &start.mask, nullptr);
  if (child < 0)
    return vfork_error;
  const int error = start.error;
  if (error != 0)
  {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    return error;
  }
  *pid = child;
  return 0;
}

int spawn(const char *program, bool search_path, const std::vector<const char *> &args)
{
  std::vector<char *> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char *>(program));
  for (const char *arg : args)
    argv.push_back(const_cast<char *>(arg));
  argv.push_back(nullptr);

  collect_ended_children();
  pid_t pid = -1;
  const int err = search_path ? posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ)
                              : start_program(&pid, program, argv.data(), environ);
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

int workspace_spawn(const char *program, const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, int *pid)
{
  if (!program || !*program || argv.empty())
    return EINVAL;
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<char *> env;
  for (char **e = environ; *e; e++)
  {
    bool replaced = false;
    for (const std::string &extra : extraEnv)
    {
      const size_t eq = extra.find('=');
      if (eq != std::string::npos && strncmp(*e, extra.c_str(), eq + 1) == 0)
        replaced = true;
    }
    if (!replaced)
      env.push_back(*e);
  }
  for (const std::string &extra : extraEnv)
    env.push_back(const_cast<char *>(extra.c_str()));
  env.push_back(nullptr);

  collect_ended_children();
  pid_t child = -1;
  const int err = start_program(&child, program, args.data(), env.data());
  if (err != 0)
    return err;
  if (pid)
    *pid = int(child);
  reap_in_background(child);
  return 0;
}

int workspace_open_application(const char *bundlePath, const std::vector<std::string> &args, bool,
                               const std::vector<std::string> &extraEnv, int *pid)
{
  if (!bundlePath || !*bundlePath)
    return EINVAL;
  std::string path = bundlePath;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  const std::string executable = path + "/Contents/MacOS/";
  AppBundle bundle;
  if (!bundle_for_executable(executable + "probe", bundle) || !bundle.isApplication)
    return ENOENT;
  const std::string name = bundle.infoValue("CFBundleExecutable");
  if (name.empty() || name.find('/') != std::string::npos)
    return ENOENT;
  std::vector<std::string> argv;
  argv.push_back(executable + name);
  argv.insert(argv.end(), args.begin(), args.end());
  return workspace_spawn(argv[0].c_str(), argv, extraEnv, pid);
}
