// Loading the engine module: only the full paths beside the executable count; without
// the module, or without its entry, the process ends with code 1 and says why on the
// error output and in the log. Copies of the module in the working folder or on the
// library search path are never taken.
#include "launcher/ui/sciterModule.h"

#include "launcher/ui/uiTestUtil.h"
#include "prog/engine/log/log.h"

#include <dlfcn.h>
#include <math.h>
#include <stdlib.h>

namespace
{
using namespace uitest;

std::string selfExe()
{
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

void copy(const std::string &from, const std::string &to)
{
  testutil::run_process({"mkdir", "-p", to.substr(0, to.rfind('/'))});
  ASSERT_EQ(testutil::run_process({"cp", from, to}).exitCode, 0);
}

TEST(SciterModule, CandidatesAreFullPathsBesideTheExecutable)
{
  EXPECT_EQ(sciterModuleCandidates("/app/Contents/MacOS"),
            (std::vector<std::string>{"/app/Contents/MacOS/sciter-osx-64.dylib",
                                      "/app/Contents/MacOS/../Frameworks/sciter-osx-64.dylib",
                                      "/app/Contents/MacOS/../../../sciter-osx-64.dylib"}));
}

TEST(SciterModule, LoadsFromEachPlaceBesideTheExecutable)
{
  testutil::TempDir dir;
  const char *places[] = {"App/Contents/MacOS/sciter-osx-64.dylib", "App/Contents/Frameworks/sciter-osx-64.dylib",
                          "sciter-osx-64.dylib"};
  for (const char *place : places)
  {
    testutil::TempDir tree;
    testutil::run_process({"mkdir", "-p", tree.file("App/Contents/MacOS")});
    copy(SCITER_MODULE_PATH, tree.file(place));
    ISciterAPI *api = loadSciterApiFrom(tree.file("App/Contents/MacOS"));
    ASSERT_NE(api, nullptr) << place;
    SciterRect frame{0, 0, 10, 10};
    HWINDOW w = api->SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
    EXPECT_NE(w, nullptr);
    api->TestCloseWindow(w);
  }
}

// The probe the death tests run as a child process of their own (so that the library
// search path is read at its start): it loads the module for the folder in
// SCITER_PROBE_EXE_DIR, logging to SCITER_PROBE_LOG.
TEST(SciterModuleProbe, DISABLED_Load)
{
  const char *exeDir = getenv("SCITER_PROBE_EXE_DIR");
  ASSERT_NE(exeDir, nullptr);
  if (const char *log = getenv("SCITER_PROBE_LOG"))
    start_log_to_file(log);
  // Shows that the decoys are real: a bare name would find one.
  void *bare = dlopen(SCITER_DLL_NAME, RTLD_NOW | RTLD_LOCAL);
  printf("bare name %s\n", bare ? "loads" : "fails");
  fflush(stdout);
  loadSciterApiFrom(exeDir);
  printf("loaded\n");
}

struct ProbeRun
{
  testutil::ProcessResult result;
  std::string log;
};

// Runs the probe in `cwd` with LD_LIBRARY_PATH `libPath` for an executable in `exeDir`.
ProbeRun probe(const std::string &cwd, const std::string &libPath, const std::string &exeDir, const std::string &log)
{
  ProbeRun run;
  run.result = testutil::run_process({"env", "-C", cwd, "LD_LIBRARY_PATH=" + libPath, "SCITER_PROBE_EXE_DIR=" + exeDir,
                                      "SCITER_PROBE_LOG=" + log, selfExe(), "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=SciterModuleProbe.DISABLED_Load"});
  run.log = testutil::read_file(log);
  return run;
}

TEST(SciterModule, NoModuleBesideTheExecutableEndsWithCodeOneDespiteDecoys)
{
  testutil::TempDir dir;
  // Decoys: the real module in the working folder and on the library search path.
  copy(SCITER_MODULE_PATH, dir.file("work/sciter-osx-64.dylib"));
  copy(SCITER_MODULE_PATH, dir.file("libs/sciter-osx-64.dylib"));
  testutil::run_process({"mkdir", "-p", dir.file("app/MacOS")});
  ProbeRun run = probe(dir.file("work"), dir.file("libs"), dir.file("app/MacOS"), dir.file("probe.log"));
  EXPECT_EQ(run.result.exitCode, 1);
  EXPECT_NE(run.result.out.find("bare name loads\n"), std::string::npos) << run.result.out;
  EXPECT_EQ(run.result.out.find("\nloaded\n"), std::string::npos) << run.result.out;
  std::string expected = "[loadSciterApi] Unable to load library: " + dir.file("app/MacOS/sciter-osx-64.dylib");
  EXPECT_NE(run.log.find(expected), std::string::npos) << run.log;
  // The same line on the error output.
  EXPECT_EXIT(loadSciterApiFrom(dir.file("app/MacOS")), ::testing::ExitedWithCode(1),
              "\\[loadSciterApi\\] Unable to load library: .*app/MacOS/sciter-osx-64.dylib");
}

TEST(SciterModule, ModuleWithoutTheEntryEndsWithCodeOne)
{
  testutil::TempDir dir;
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(static_cast<double (*)(double)>(&::cos)), &info), 0);
  // A real shared library (the maths library) under the module's name.
  copy(info.dli_fname, dir.file("app/MacOS/sciter-osx-64.dylib"));
  ProbeRun run = probe(dir.path(), "", dir.file("app/MacOS"), dir.file("probe.log"));
  EXPECT_EQ(run.result.exitCode, 1);
  EXPECT_NE(run.log.find("[loadSciterApi] Unable to get symbol: SciterAPI"), std::string::npos) << run.log;
  EXPECT_EXIT(loadSciterApiFrom(dir.file("app/MacOS")), ::testing::ExitedWithCode(1),
              "\\[loadSciterApi\\] Unable to get symbol: SciterAPI");
}

TEST(SciterModule, ProbeLoadsTheModuleBesideTheExecutable)
{
  testutil::TempDir dir;
  copy(SCITER_MODULE_PATH, dir.file("app/MacOS/sciter-osx-64.dylib"));
  ProbeRun run = probe(dir.path(), "", dir.file("app/MacOS"), dir.file("probe.log"));
  EXPECT_EQ(run.result.exitCode, 0);
  EXPECT_NE(run.result.out.find("bare name fails\n"), std::string::npos) << run.result.out;
  EXPECT_NE(run.result.out.find("\nloaded\n"), std::string::npos) << run.result.out;
}
} // namespace
