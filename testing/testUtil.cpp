/*
 * Spawns child processes, trades data with them through two pipes and reaps them before returning.
 * Python snippets, tree creation and listing, and zip making are thin layers that build an
 * argument vector for run_process. A child that cannot be started shows as exitCode -1 with empty
 * output, and the helpers that return text then give an empty one, while the TempDir constructor
 * throws. Fixture paths start at source_dir(), which reads the environment on each call.
 */
#include "testing/testUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testutil
{
namespace
{
void close_fd(int &fd)
{
  // A negative number means already closed, so run_process can call this again on its way out
  // without closing a descriptor that has since been reused.
  if (fd >= 0)
    close(fd);
  fd = -1;
}
} // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input)
{
  ProcessResult result;
  if (argv.empty())
    return result;
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0)
    return result;
  if (pipe(fromChild) != 0)
  {
    close(toChild[0]);
    close(toChild[1]);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  // The child must not hold the write end of its own input: while that copy is open, it would
  // never see end of file.
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);

  std::vector<char *> args;
  // The pointers borrow from argv, which outlives the spawn; the list has to end in a null
  // pointer.
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here at once: with a write end of the output pipe still open in
  // this process, read would never return 0 and the loop below would not finish.
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0)
  {
    close(toChild[1]);
    close(fromChild[0]);
    return result;
  }

  // Feed input and drain output together so neither side blocks on a full pipe.
  int inFd = toChild[1], outFd = fromChild[0];
  size_t written = 0;
  // With nothing to feed, the child gets end of file on its standard input straight away.
  if (input.empty())
    close_fd(inFd);
  // A child may exit without reading its input; the write then fails with an error instead of
  // killing the tests. The setting is process-wide and stays after the return.
  signal(SIGPIPE, SIG_IGN);
  char buf[65536];
  // The loop ends when the output pipe closes, not when the child exits, so a grandchild that
  // inherited the pipe prolongs it.
  while (outFd >= 0)
  {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {outFd, POLLIN, 0};
    if (inFd >= 0)
      fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0)
    {
      if (errno == EINTR)
        continue;
      break;
    }
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)))
    {
      ssize_t w = write(inFd, input.data() + written, input.size() - written);
      if (w > 0)
        written += size_t(w);
      if (w < 0 || written == input.size())
        close_fd(inFd);
    }
    // A hang-up counts as readable: what is left in the pipe is still read before read returns 0.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
    {
      ssize_t r = read(outFd, buf, sizeof(buf));
      if (r > 0)
        result.out.append(buf, size_t(r));
      else if (r == 0 || errno != EINTR)
        close_fd(outFd);
    }
  }
  // A child can close its output while still reading input; it needs this end of file before
  // waitpid, or both would wait for each other.
  close_fd(inFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
  {
  }
  // An exit with 3 gives 3; a child ended by SIGABRT, signal 6, gives 128 + 6 = 134.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult run_python(const std::string &code, const std::vector<std::string> &args, const std::string &input)
{
  std::vector<std::string> argv = {PYTHON, "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

std::string logged_queries(const std::string &logPath)
{
  return run_python("import sys,json,os\n"
                    "p=sys.argv[1]\n"
                    "for r in (map(json.loads, open(p)) if os.path.exists(p) else []): print(r['path'], r['fields'])",
                    {logPath})
      .out;
}

std::string source_dir()
{
  const char *dir = getenv("ORVAN_SOURCE_DIR");
  return dir ? dir : ".";
}

TempDir::TempDir()
{
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/orvan_test_XXXXXX";
  // mkdtemp replaces the X's in place, so templ holds the real folder name afterwards.
  if (!mkdtemp(templ.data()))
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  dirPath = templ;
}

TempDir::~TempDir()
{
  // With an error code remove_all reports failure without throwing it, which from a destructor
  // would end the program.
  std::error_code ec;
  std::filesystem::remove_all(dirPath, ec);
}

std::string TempDir::file(const std::string &name) const
{
  return dirPath + "/" + name;
}

std::string to_hex(const void *data, size_t size)
{
  static const char digits[] = "0123456789abcdef";
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; i++)
  {
    // The high digit comes first: 0xAF gives index 10, 'a', then index 15, 'f'. The bytes are
    // unsigned, so the shift cannot yield a negative index.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool write_file(const std::string &path, const std::string &data)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
  return bool(out);
}

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void make_tree(const std::string &root, const std::vector<std::string> &entries)
{
  for (const std::string &e : entries)
  {
    std::string path = root + "/" + e;
    if (e.back() == '/')
      run_process({"mkdir", "-p", path});
    else
    {
      // "a/b.txt" first makes root/a, then the file. The slash added after root guarantees that
      // rfind finds one.
      run_process({"mkdir", "-p", path.substr(0, path.rfind('/'))});
      write_file(path, "content of " + e);
    }
  }
}

std::string tree_listing(const std::string &folder)
{
  // The folder arrives as $0, not as part of the script, so spaces and quotes in its name are
  // never parsed by the shell.
  return run_process({"sh", "-c", "find \"$0\" -mindepth 1 -printf '%P %y\\n' | LC_ALL=C sort", folder}).out;
}

std::string test_keys_dir()
{
  return source_dir() + "/testdata/keys/";
}

std::string make_test_zip(const std::string &path, const std::vector<std::string> &entries, bool sign)
{
  std::vector<std::string> argv = {PYTHON, test_keys_dir() + "zipsigner.py", "make", path};
  argv.insert(argv.end(), entries.begin(), entries.end());
  if (run_process(argv).exitCode != 0)
    return {};
  // When signing fails, the answer is empty although the unsigned archive stays at the path.
  if (sign && run_process({PYTHON, test_keys_dir() + "zipsigner.py", "sign", path, test_keys_dir() + "zipsign_test_private.pem"})
                      .exitCode != 0)
    return {};
  return path;
}
} // namespace testutil
