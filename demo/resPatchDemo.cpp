// Demo step: the folder generator of testdata/ writes a game resource folder at version 1
// and the pack-headers image of version 2; the patcher rebuilds the changed packs in place
// (stages, progress in percent, the result line), the rebuilt packs are compared with the
// ones the generator expects, and the same patch then runs dry on a fresh copy.
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/content/gameResPatcher.h"
#include "prog/engine/coreUtil/safeFmt.h"
#include "prog/engine/log/log.h"

// Has a Python generator build a game folder, a new headers image and the expected results, then
// patches the folder and judges the outcome by comparing files. Generating, copying and comparing
// are done by child processes. During a patch a log interceptor picks out the result text, while a
// progress object, if given, prints stages and percentages. The dry run works on a copy taken
// before the first patch; it must report the same reuse and leave the checked pack different from
// the expected one.
extern char **environ;

namespace
{
const char *const PYTHON = "/usr/bin/python3";
const char *const RESULTS_PREFIX = "patch_update_game_resources results:";
const char *const STAGE_NAMES[] = {"start", "resource packs", "texture packs", "final write"};

// Runs a command found through PATH and waits for it; true only for a normal exit with status 0.
// The argument pointers borrow the strings in args, which outlive the call.
bool run(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's standard output is discarded; its error messages still reach the console.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: pid is set only when the spawn succeeded, so waitpid must not run
  // otherwise.
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Shows the patcher's stages and its progress in whole percent.
class ConsoleProgress : public IGameResPatchProgressBar
{
public:
  void stage(int s) override
  {
    printf("%s    stage %d: %s", s > 0 ? "\n" : "", s, s >= 0 && s < 4 ? STAGE_NAMES[s] : "?");
    lastPercent = -1;
    if (s == 3)
      printf("\n");
  }
  void progress(int tenths) override
  {
    int percent = tenths / 10;
    // Prints at most one figure per quarter: after 0%, 100 tenths (10%) falls in the same quarter
    // and is skipped, while 250 tenths prints 25%. The test on lastPercent lets the first figure
    // of a stage through.
    if (percent / 25 == lastPercent / 25 && lastPercent >= 0)
      return;
    printf(" %d%%", percent);
    lastPercent = percent;
  }
  bool cancelled() override { return false; }
  bool isPatchFolder(const char *) override { return false; }

private:
  int lastPercent = -1;
};

// Prints the patcher's result line and lets every other line reach the log file.
LogInterceptor previousInterceptor = nullptr;
int show_results(int code, const char *format, const SafeFmtArg *args, int count, const char *file, int line)
{
  if (format && strncmp(format, RESULTS_PREFIX, strlen(RESULTS_PREFIX)) == 0)
  {
    char text[2048];
    safe_vsnprintf(text, sizeof(text), format, args, count);
    // Splits the text in place at newlines so that each line gets its own indent; empty lines are
    // dropped.
    for (char *s = text; *s;)
    {
      char *nl = strchr(s, '\n');
      if (nl)
        *nl = '\0';
      if (*s)
        printf("    %s\n", s);
      s = nl ? nl + 1 : s + strlen(s);
    }
  }
  return previousInterceptor ? previousInterceptor(code, format, args, count, file, line) : 1;
}

int patch_folder(const std::string &game, const std::string &image, IGameResPatchProgressBar *progress, bool dry_run)
{
  // The former interceptor is kept both for show_results to forward to and for putting back after
  // the patch.
  previousInterceptor = log_set_interceptor(show_results);
  int r = patch_update_game_resources(game.c_str(), nullptr, image.data(), int(image.size()), "res", progress, dry_run,
                                      GRP_HEADERS_IMAGE_NAME, RES_PACK_LIST_NAME);
  log_set_interceptor(previousInterceptor);
  return r;
}
} // namespace

bool run_res_patch_demo(const std::string &workDir)
{
  const std::string src = ORVAN_SOURCE_DIR;
  const std::string out = workDir + "/respatch", dry = workDir + "/respatch_dry";
  // The copy must be made before patching, while the folder is still at version 1. It is a copy of
  // the game folder itself, so its packs lie in dry/res rather than dry/game/res.
  if (!run({PYTHON, src + "/testdata/respack_gen.py", src + "/testdata/respack/update.json", out}) ||
      !run({"cp", "-r", out + "/game", dry}))
  {
    printf("  resource packs: the folder generator did not run\n");
    return false;
  }
  const std::string image = read_all(out + "/new.vromfs.bin");
  const int expected = atoi(read_all(out + "/result.txt").c_str());
  printf("  resource packs: patching %s/game/res from version 1 to version 2\n", out.c_str());
  ConsoleProgress progress;
  const int reuse = patch_folder(out + "/game", image, &progress, false);
  bool same = true;
  std::istringstream rebuilt(read_all(out + "/rebuilt.txt"));
  int packs = 0;
  // After the first mismatch no further cmp is started, but packs still counts every listed name.
  for (std::string rel; std::getline(rebuilt, rel); packs++)
    same = same && run({"cmp", "-s", out + "/game/" + rel, out + "/expected/" + rel});
  printf("    reuse %d%% (expected %d%%), %d rebuilt packs %s the expected ones\n", reuse, expected, packs,
         same ? "equal" : "DIFFER FROM");

  printf("  resource packs: the same patch, dry, on a fresh copy\n");
  const int dryReuse = patch_folder(dry, image, nullptr, true);
  // A dry run must not write, so here the comparison has to fail: a pack equal to the expected one
  // would mean it had been rebuilt.
  const bool untouched = run({"cmp", "-s", dry + "/res/a.grp", out + "/expected/res/a.grp"}) == false;
  return reuse == expected && same && dryReuse == expected && untouched;
}
