// The launcher's zipFolder native, called from a compiled script and timed until its
// callback arrives, against "zip -qrD -9" (Info-ZIP at libzip's deflate level) over the same
// 5,000-file tree; sides interleaved, the archives' names and entry checksums checked
// equal, median of the per-round ratios (goal: at most 1.5).
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <zip.h>

#include "bench/benchRatio.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"

extern char **environ;

namespace
{
const char *const NAME = "zip_folder_5k_files";
const double GOAL = 1.5;

int run(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// 5,000 text files of 200 bytes to 4 KiB in 50 folders two levels deep.
void makeTree(const std::string &root)
{
  for (int i = 0; i < 5000; i++)
  {
    const std::string folder = root + "/d" + std::to_string(i % 10) + "/e" + std::to_string(i % 50);
    if (i < 50)
      run({"mkdir", "-p", folder});
    FILE *f = fopen((folder + "/file" + std::to_string(i) + ".txt").c_str(), "wb");
    if (!f)
      continue;
    const int lines = 4 + i % 60;
    for (int l = 0; l < lines; l++)
      fprintf(f, "entry %d line %d: the quick brown fox %d jumps over %x\n", i, l, i * 31 + l, unsigned(i * l * 2654435761u));
    fclose(f);
  }
}

// Entry name -> CRC-32 of the content, read back with libzip; empty when unreadable.
std::map<std::string, uint32_t> entries(const std::string &archive)
{
  std::map<std::string, uint32_t> out;
  int error = 0;
  zip_t *z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!z)
    return out;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; i++)
  {
    zip_stat_t st;
    if (zip_stat_index(z, zip_uint64_t(i), 0, &st) == 0)
      out[st.name] = st.crc;
  }
  zip_discard(z);
  return out;
}

struct Machine
{
  SDVM *vm = nullptr;
  Machine()
  {
    vm = svm_create_vm(1024);
    registerLauncherNatives(vm);
  }
  ~Machine() { svm_destroy_vm(vm); }

  // Runs the source with the root table as `this`.
  bool run(const std::string &source)
  {
    if (svm_compile_source(vm, source.c_str(), -1, "bench.mrl", true, nullptr) != 0)
      return false;
    svm_push_root_table(vm);
    bool ok = svm_call_closure(vm, 1, false, true) == 0;
    svm_pop(vm, 1);
    return ok;
  }
  bool flag(const char *name)
  {
    svm_push_root_table(vm);
    svm_push_string(vm, name, -1);
    bool set = false;
    if (svm_get_slot_raw(vm, -2) == 0)
    {
      set = svm_get_type(vm, -1) == SDTYPE_BOOL;
      svm_pop(vm, 1);
    }
    svm_pop(vm, 1);
    return set;
  }
};

// What a player's script does: start the zip and take the report when the queue
// hands it over.
bool zipThroughScript(Machine &m, const std::string &folder, const std::string &archive)
{
  if (!m.run("::zipped <- null\n::zipFolder(\"" + folder + "\", \"" + archive + "\", function(ok) { ::zipped = ok })"))
    return false;
  while (!m.flag("zipped"))
  {
    if (!runNextQueuedScriptCallback(scriptCbQueue()))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}
} // namespace

int main()
{
  mark_main_thread();
  char base[] = "/tmp/bench_launcher_natives_XXXXXX";
  if (!mkdtemp(base))
    return 1;
  const std::string root = base, tree = root + "/tree", ours = root + "/ours.zip", theirs = root + "/theirs.zip";
  makeTree(tree);
  Machine m;
  benchratio::Samples s;
  for (int round = 0; round < 5; round++)
  {
    unlink(ours.c_str());
    unlink(theirs.c_str());
    bool ok = true;
    double a = benchratio::time_once([&] { ok = zipThroughScript(m, tree, ours); });
    double b = benchratio::time_once([&] { run({"sh", "-c", "cd \"$0\" && exec zip -qrD -9 \"$1\" .", tree, theirs}); });
    std::map<std::string, uint32_t> mine = entries(ours), reference = entries(theirs);
    if (!ok || mine.size() != 5000 || mine != reference)
    {
      benchratio::record_mismatch(NAME, benchratio::AT_MOST, GOAL, "archives differ");
      break;
    }
    printf("round %d: zipFolder %.3f s, zip %.3f s\n", round, a, b);
    s.add(a, b);
  }
  if (!s.empty())
    benchratio::record(NAME, s, benchratio::AT_MOST, GOAL);
  stopScriptThreads();
  run({"rm", "-rf", root});
  return 0;
}
