// Preparing the game folder: write bits added without going through links, files asked
// for by path joining the selection with their packs' request files, identical files
// copied from another installation, and both seen end to end with an nginx web seed.
#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/bt/testutil/btTestUtil.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedProjectPoll.h"
#include "updater/downloader/kedProjectTestUtil.h"
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using kedtest::RecordingCB;
using testutil::TempDir;

std::string all_lines(const std::vector<std::string> &lines)
{
  std::string s;
  for (const std::string &l : lines)
    s += l + "\n";
  return s;
}

std::vector<std::string> with_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (l.rfind(prefix, 0) == 0)
      out.push_back(l);
  return out;
}

mode_t mode_of(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// ---- write bits

struct WritableCase
{
  const char *name;
  // "file" (owned by the running user), "foreign" (owned by another user), "link" (to a
  // file outside the folder) or "missing"
  const char *kind;
  mode_t mode;
  mode_t expectedMode;
  std::vector<std::string> expectedLog; // "%p" stands for the path
};

// Runs makeWritable as an unprivileged user: the superuser may write anything, so the
// question "is it writable" has no teeth for it. Returns the log lines.
std::vector<std::string> make_writable_as_user(const std::string &path, const std::string &logFile, uid_t uid, gid_t gid)
{
  pid_t child = fork();
  if (child == 0)
  {
    int rc = 0;
    if (uid != geteuid() && (setgid(gid) != 0 || setuid(uid) != 0))
      rc = 3;
    if (rc == 0)
    {
      KeLogCapture log;
      KedProject::Download::makeWritable(KePath(path));
      std::string text;
      for (const std::string &l : log.all())
        text += l + "\n";
      if (!testutil::write_file(logFile, text))
        rc = 4;
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines;
  std::string text = testutil::read_file(logFile), line;
  for (char c : text)
    if (c == '\n')
      lines.push_back(line), line.clear();
    else
      line += c;
  return lines;
}

TEST(KedPrepare, MakeWritableAddsWriteBitsButNeverThroughLinks)
{
  const bool root = geteuid() == 0;
  // The unprivileged user the files belong to when the test runs as the superuser.
  const uid_t uid = root ? 65534 : geteuid();
  const gid_t gid = root ? 65534 : getegid();
  const std::vector<WritableCase> cases = {
      {"owner bit suffices: a single change", "file", 0444, 0644, {}},
      {"read-only for owner and others", "file", 0404, 0604, {}},
      {"already writable stays as it is", "file", 0640, 0640, {}},
      {"missing file is left alone", "missing", 0, 0, {}},
      {"link out of the folder is skipped", "link", 0444, 0444, {"Skipped symbolic link %p"}},
      {"another user's file cannot be changed",
       "foreign",
       0444,
       0444,
       {"Couldn't add Writable attribute to %p", "Couldn't add Writable attribute to %p", "Couldn't add Writable attribute to %p",
        "File %p still isn't writable"}},
  };
  for (const WritableCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    if (std::string(c.kind) == "foreign" && !root)
      continue; // only the superuser can hand a file to someone else
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string game = dir.file("game"), outside = dir.file("outside.bin"), path = game + "/data.bin";
    ASSERT_TRUE(ke_create_folders(KePath(game)));
    ASSERT_EQ(chmod(game.c_str(), 0777), 0);
    std::string kind = c.kind;
    std::string checked = path;
    if (kind == "link")
    {
      ASSERT_TRUE(testutil::write_file(outside, "x"));
      ASSERT_EQ(chmod(outside.c_str(), c.mode), 0);
      ASSERT_EQ(lchown(outside.c_str(), uid, gid), 0);
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
      checked = outside;
    }
    else if (kind != "missing")
    {
      ASSERT_TRUE(testutil::write_file(path, "x"));
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      if (kind == "file")
      {
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
      }
    }
    const std::string logs = dir.file("logs");
    ASSERT_TRUE(ke_create_folders(KePath(logs)));
    ASSERT_EQ(chmod(logs.c_str(), 0777), 0);
    std::vector<std::string> log = make_writable_as_user(path, logs + "/log.txt", uid, gid);
    std::vector<std::string> expected;
    for (std::string l : c.expectedLog)
      expected.push_back(l.replace(l.find("%p"), 2, path));
    EXPECT_EQ(log, expected);
    EXPECT_EQ(mode_of(checked), c.expectedMode);
  }
}

// ---- requests by path and the pack request files

// install/game.kep lists a.bin, hd/t1.bin and hd/t2.bin (pack "hd") and other/o.bin
// (pack "other"); none of them is installed. The packs folder is packs/.
struct RequestGame
{
  TempDir dir;
  std::string install = dir.file("game"), packs = dir.file("packs");
  RequestGame()
  {
    EXPECT_TRUE(ke_create_folders(KePath(install)));
    EXPECT_TRUE(ke_create_folders(KePath(packs)));
    EXPECT_EQ(kedtest::py("src, out = sys.argv[1], sys.argv[2]\n"
                          "files = ['a.bin', 'hd/t1.bin', 'hd/t2.bin', 'other/o.bin']\n"
                          "for i, p in enumerate(files):\n"
                          "    os.makedirs(os.path.dirname(os.path.join(src, p)) or src, exist_ok=True)\n"
                          "    open(os.path.join(src, p), 'wb').write(bytes([i + 1]) * (1000 * (i + 1)))\n"
                          "open(out, 'wb').write(kepmaker.make_kep(src, files, 16384, 'game', '1.0',\n"
                          "    {'pack_hd': ['hd/t1.bin', 'hd/t2.bin'], 'pack_other': ['other/o.bin']}))\n",
                          {dir.file("src"), install + "/game.kep"}),
              "");
  }
};

struct RequestRun
{
  bool found = false;
  std::vector<std::string> log;
  std::set<std::string> selected;
};

// One request pass of a fresh Download over the game, after setup (run once the
// project read its packs folder).
RequestRun run_requests(RequestGame &g, const std::vector<std::string> &paths, bool withPacksFolder = true,
                        const std::string &cache = "", const std::function<void()> &setup = {})
{
  RecordingCB cb;
  KedProject p(nullptr, "game", g.install.c_str(), &cb);
  if (!cache.empty())
    p.setKepCacheFolder(cache.c_str());
  if (withPacksFolder)
    p.enableContentPacks(g.packs.c_str());
  if (setup)
    setup();
  // While a project is busy the paths only wait for the download that reads them.
  p.setState(KE2_STATE_PREPARING, false);
  std::vector<const char *> texts;
  for (const std::string &s : paths)
    texts.push_back(s.c_str());
  EXPECT_FALSE(p.partialDownload(texts.data(), int(texts.size())));
  RequestRun run;
  KedProject::Download d(&p);
  EXPECT_TRUE(d.init());
  KeLogCapture log;
  run.found = d.requestAdditionalDownloads(nullptr);
  run.log = log.all();
  for (size_t i = 0; i < p.kep().files.size(); ++i)
    if (d.selected.test(i))
      run.selected.insert(p.kep().files[i].path.str());
  return run;
}

struct RequestCase
{
  const char *name;
  std::vector<std::string> paths; // "%g" stands for the game folder
  const char *before;             // request files present before: "", "rq2" or "rqp"
  bool found;
  std::set<std::string> selected;
  const char *rq2; // contents of packs/hd.rq2 afterwards, null when absent
  const char *rqp;
  std::vector<std::string> logged; // "%g" the game folder, "%k" the manifest, "%p" the packs folder
};

TEST(KedPrepare, RequestedFilesJoinTheSelectionAndMarkTheirPack)
{
  const std::set<std::string> base = {"a.bin"};
  auto plus = [&](std::set<std::string> more)
  {
    more.insert("a.bin");
    return more;
  };
  const std::vector<RequestCase> cases = {
      {"one file of a pack: partial request",
       {"hd/t1.bin"},
       "",
       true,
       plus({"hd/t1.bin"}),
       nullptr,
       "1",
       {"Additional download hd/t1.bin"}},
      {"every file of a pack: full request",
       {"hd/t1.bin", "hd/t2.bin"},
       "",
       true,
       plus({"hd/t1.bin", "hd/t2.bin"}),
       "1",
       nullptr,
       {"Additional download hd/t1.bin", "Additional download hd/t2.bin",
        "%p/hd.rq2 created because all pack files are requested"}},
      {"the rest of a partly requested pack replaces the partial request",
       {"hd/t1.bin", "hd/t2.bin"},
       "rqp",
       true,
       plus({"hd/t1.bin", "hd/t2.bin"}),
       "1",
       nullptr,
       {"%p/hd.rq2 created because all pack files are requested"}},
      {"a full request already there is not rewritten", {"hd/t1.bin"}, "rq2", true, plus({"hd/t1.bin"}), "old", nullptr, {}},
      {"an absolute path inside the game folder",
       {"%g/hd/t1.bin"},
       "",
       true,
       plus({"hd/t1.bin"}),
       nullptr,
       "1",
       {"Additional download hd/t1.bin"}},
      {"paths compare without regard to case", {"HD/T1.BIN"}, "", true, plus({"hd/t1.bin"}), nullptr, "1", {}},
      {"a path the manifest does not list", {"nope.bin"}, "", false, base, nullptr, nullptr, {"File nope.bin not found in %k"}},
      {"an absolute path outside the game folder",
       {"/elsewhere/hd/t1.bin"},
       "",
       false,
       base,
       nullptr,
       nullptr,
       {"File /elsewhere/hd/t1.bin not found in %k"}},
      {"a file already selected is no request", {"a.bin"}, "", false, base, nullptr, nullptr, {}},
  };
  for (const RequestCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    RequestGame g;
    auto expand = [&](std::string s)
    {
      for (auto [key, value] :
           {std::pair<std::string, std::string>{"%g", g.install}, {"%k", g.install + "/game.kep"}, {"%p", g.packs}})
        if (size_t at = s.find(key); at != std::string::npos)
          s.replace(at, 2, value);
      return s;
    };
    std::vector<std::string> paths;
    for (const std::string &p : c.paths)
      paths.push_back(expand(p));
    const std::string rq2 = g.packs + "/hd.rq2", rqp = g.packs + "/hd.rqp";
    std::string before = c.before;
    RequestRun run = run_requests(g, paths, true, "",
                                  [&]
                                  {
                                    if (before == "rq2")
                                      testutil::write_file(rq2, "old");
                                    if (before == "rqp")
                                      testutil::write_file(rqp, "1");
                                  });
    EXPECT_EQ(run.found, c.found);
    EXPECT_EQ(run.selected, c.selected);
    EXPECT_EQ(ke_file_exists(KePath(rq2)), c.rq2 != nullptr);
    if (c.rq2)
    {
      EXPECT_EQ(testutil::read_file(rq2), c.rq2);
    }
    EXPECT_EQ(ke_file_exists(KePath(rqp)), c.rqp != nullptr);
    if (c.rqp)
    {
      EXPECT_EQ(testutil::read_file(rqp), c.rqp);
    }
    // the other pack is never touched
    EXPECT_FALSE(ke_file_exists(KePath(g.packs + "/other.rq2")));
    EXPECT_FALSE(ke_file_exists(KePath(g.packs + "/other.rqp")));
    for (const std::string &l : c.logged)
      EXPECT_NE(std::find(run.log.begin(), run.log.end(), expand(l)), run.log.end()) << expand(l) << "\n" << all_lines(run.log);
  }
}

// One file now, the rest in a later download: the partial request becomes a full one.
TEST(KedPrepare, PartialRequestGrowsIntoFullRequestInLaterDownload)
{
  RequestGame g;
  RequestRun first = run_requests(g, {"hd/t1.bin"});
  EXPECT_EQ(testutil::read_file(g.packs + "/hd.rqp"), "1");
  EXPECT_FALSE(ke_file_exists(KePath(g.packs + "/hd.rq2")));
  RequestRun second = run_requests(g, {"hd/t1.bin", "hd/t2.bin"});
  EXPECT_TRUE(second.found);
  EXPECT_EQ(testutil::read_file(g.packs + "/hd.rq2"), "1");
  EXPECT_FALSE(ke_file_exists(KePath(g.packs + "/hd.rqp")));
  EXPECT_EQ(with_prefix(second.log, g.packs),
            std::vector<std::string>{g.packs + "/hd.rq2 created because all pack files are requested"});
}

// Without a packs folder the files are still fetched; with a cache folder an empty file
// there sends the download to it.
TEST(KedPrepare, RequestWithoutPacksFolderAndWithCacheFolder)
{
  RequestGame g;
  RequestRun run = run_requests(g, {"hd/t1.bin", "hd/t2.bin"}, false, "cache");
  EXPECT_TRUE(run.found);
  EXPECT_EQ(run.selected, (std::set<std::string>{"a.bin", "hd/t1.bin", "hd/t2.bin"}));
  EXPECT_TRUE(ke_is_folder_empty(KePath(g.packs)));
  for (const char *f : {"hd/t1.bin", "hd/t2.bin"})
  {
    EXPECT_EQ(ke_file_size(KePath(g.install + "/cache/" + f)), 0) << f;
    EXPECT_FALSE(ke_file_exists(KePath(g.install + "/" + f))) << f;
  }
}

// A caller's bitmap is grown to the manifest, keeps its bits and gets the new ones.
TEST(KedPrepare, CallersBitmapKeepsItsBits)
{
  RequestGame g;
  RecordingCB cb;
  KedProject p(nullptr, "game", g.install.c_str(), &cb);
  p.setState(KE2_STATE_PREPARING, false);
  const char *paths[] = {"other/o.bin"};
  p.partialDownload(paths, 1);
  KedProject::Download d(&p);
  ASSERT_TRUE(d.init());
  KedBitmap mine;
  mine.resize(2);
  mine.set(1);
  EXPECT_TRUE(d.requestAdditionalDownloads(&mine));
  EXPECT_EQ(mine.bits, 4u);
  EXPECT_TRUE(mine.test(1));
  EXPECT_TRUE(mine.test(3));
  EXPECT_FALSE(mine.test(0));
  // every file marked in it joins the selection, the caller's too
  EXPECT_TRUE(d.selected.test(3));
  EXPECT_TRUE(d.selected.test(1));
  EXPECT_FALSE(d.selected.test(2));
  EXPECT_EQ(p.kep().files[3].presentAnswer, 1);
}

// ---- copies from another installation

// other/: an installed game (a.bin, b.bin and hd/t1.bin of pack "hd", with the
// manifest's times); game/: the same manifest, files as the case sets them up.
struct CopyGame
{
  TempDir dir;
  std::string other = dir.file("other"), install = dir.file("game");
  KedLoader *loader = new KedLoader(KePath(dir.file("home")));
  CopyGame()
  {
    EXPECT_EQ(kedtest::py("src, out = sys.argv[1], sys.argv[2]\n"
                          "files = ['a.bin', 'b.bin', 'hd/t1.bin']\n"
                          "for i, p in enumerate(files):\n"
                          "    os.makedirs(os.path.dirname(os.path.join(src, p)) or src, exist_ok=True)\n"
                          "    open(os.path.join(src, p), 'wb').write(bytes([i + 7]) * (70000 + i))\n"
                          "    os.utime(os.path.join(src, p), (1600000000 + i, 1600000000 + i))\n"
                          "data = kepmaker.make_kep(src, files, 16384, 'game', '1.0', {'pack_hd': ['hd/t1.bin']})\n"
                          "open(os.path.join(src, 'game.kep'), 'wb').write(data)\n"
                          "os.makedirs(out, exist_ok=True)\n"
                          "open(os.path.join(out, 'game.kep'), 'wb').write(data)\n",
                          {other, install}),
              "");
  }
  ~CopyGame() { loader->release(); }
  void registerOther() { EXPECT_TRUE(loader->sharedProjects().registerProjectFiles(KePath(other), KePath(other + "/game.kep"))); }
};

struct CopyCase
{
  const char *name;
  std::function<void(CopyGame &)> setup;
  const char *cache; // the cache folder, or null
  std::vector<std::string> copied;
  std::vector<std::string> progress;
  const char *logLine = nullptr; // a line the copy must log
};

std::string sha1_of(const std::string &path)
{
  return kedtest::py("print(hashlib.sha1(open(sys.argv[1], 'rb').read()).hexdigest())", {path});
}

TEST(KedPrepare, SelectedFilesAreCopiedFromAnotherInstallation)
{
  auto install = [](CopyGame &g, const std::string &file, int64_t time)
  {
    ASSERT_TRUE(ke_copy_file(KePath(g.other + "/" + file), KePath(g.install + "/" + file), true));
    ASSERT_TRUE(ke_set_file_mtime(KePath(g.install + "/" + file), time));
  };
  const std::vector<CopyCase> cases = {
      {"nothing installed: both selected files",
       {},
       nullptr,
       {"a.bin", "b.bin"},
       {"status 3 2", "progress 0.0", "progress 33.3", "progress 66.7", "progress 100.0"}},
      {"matching size and time are left alone",
       [&](CopyGame &g)
       {
         install(g, "a.bin", 1600000000);
         install(g, "b.bin", 1600000001);
       },
       nullptr,
       {},
       {}},
      {"progress only from the first copy on",
       [&](CopyGame &g) { install(g, "a.bin", 1600000000); },
       nullptr,
       {"b.bin"},
       {"status 3 2", "progress 33.3", "progress 66.7", "progress 100.0"}},
      {"same size, another time: replaced",
       [&](CopyGame &g)
       {
         install(g, "a.bin", 1500000000);
         install(g, "b.bin", 1600000001);
       },
       nullptr,
       {"a.bin"},
       {"status 3 2", "progress 0.0", "progress 33.3", "progress 66.7", "progress 100.0"}},
      {"the other installation's changed file is no source",
       [&](CopyGame &g)
       {
         ASSERT_TRUE(ke_set_file_mtime(KePath(g.other + "/a.bin"), 1500000000));
         install(g, "b.bin", 1600000001);
       },
       nullptr,
       {},
       {}},
      {"missing files go to the cache folder",
       {},
       "cache",
       {"a.bin", "b.bin"},
       {"status 3 2", "progress 0.0", "progress 33.3", "progress 66.7", "progress 100.0"}},
      // A copy killed half-way left its partial under the copy's own name: it is
      // continued, not thrown away, and the game file only ever appears whole.
      {"a copy cut short is continued",
       [&](CopyGame &g)
       {
         ASSERT_TRUE(ke_create_folders(KePath(g.install)));
         ASSERT_TRUE(
             testutil::write_file(g.install + "/a.bin.kedcopy", testutil::read_file(g.other + "/a.bin").substr(0, 30000)));
       },
       nullptr,
       {"a.bin", "b.bin"},
       {"status 3 2", "progress 0.0", "progress 33.3", "progress 66.7", "progress 100.0"},
       "Continuing the copy of {install}/a.bin at 30000 bytes"},
      {"a partial that is not the file's start is copied again",
       [&](CopyGame &g)
       {
         ASSERT_TRUE(ke_create_folders(KePath(g.install)));
         ASSERT_TRUE(testutil::write_file(g.install + "/a.bin.kedcopy", std::string(30000, 'x')));
       },
       nullptr,
       {"a.bin", "b.bin"},
       {"status 3 2", "progress 0.0", "progress 33.3", "progress 66.7", "progress 100.0"},
       "Copy {install}/a.bin.kedcopy did not continue right: copying it again"},
  };
  for (const CopyCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    CopyGame g;
    g.registerOther();
    if (c.setup)
      c.setup(g);
    RecordingCB cb;
    auto *p = static_cast<KedProject *>(g.loader->createProject("game", g.install.c_str(), &cb));
    if (c.cache)
      p->setKepCacheFolder(c.cache);
    p->setState(KE2_STATE_PREPARING, false);
    cb.clear();
    KeLogCapture log;
    {
      KedProject::Download d(p);
      ASSERT_TRUE(d.init());
      d.prepareFiles();
      // the pack is not enabled: its file is marked "not selected"
      EXPECT_EQ(p->kep().files[2].status, 2);
    }
    const std::string target = c.cache ? g.install + "/" + c.cache : g.install;
    std::vector<std::string> expectedLog;
    for (const std::string &f : c.copied)
    {
      expectedLog.push_back("Copied " + g.other + "/" + f + " to " + target + "/" + f);
      EXPECT_EQ(sha1_of(target + "/" + f), sha1_of(g.other + "/" + f)) << f;
      EXPECT_EQ(ke_file_mtime(KePath(target + "/" + f)), f == "a.bin" ? 1600000000 : 1600000001) << f;
    }
    EXPECT_EQ(with_prefix(log.all(), "Copied "), expectedLog) << all_lines(log.all());
    EXPECT_EQ(cb.lines(), c.progress);
    EXPECT_FALSE(ke_file_exists(KePath(target + "/hd/t1.bin")));
    if (c.logLine)
    {
      std::string line = c.logLine;
      line.replace(line.find("{install}"), 9, g.install);
      EXPECT_TRUE(log.contains(line)) << all_lines(log.all());
    }
    for (const std::string &f : c.copied)
      EXPECT_FALSE(ke_file_exists(KePath(target + "/" + f + ".kedcopy"))) << f;
  }
}
} // namespace

namespace
{
// ---- a copy killed with SIGKILL

// other/: an installed game of three files, the middle one large; game/: its manifest
// only. The child process below copies it; the parent holds the large file's reads.
const char *const kCopyKillDir = "KED_COPYKILL_DIR";
const char *const kCopyKillFiles[] = {"a.bin", "big.bin", "c.bin"};
// Reads of the large file let through before the child is killed in the next one.
const int kReadsBeforeKill = 4;

// The child half of CopyKilledMidFileResumesWithoutLosingCopiedData: registers the
// sibling installation and downloads, which copies from it, until it is killed.
TEST(KedPrepareChild, CopiesUntilKilled)
{
  const char *dir = getenv(kCopyKillDir);
  if (!dir)
    GTEST_SKIP() << "runs only as the child process of the copy kill test";
  const std::string root = dir;
  KedLoader *loader = new KedLoader(KePath(root + "/home"));
  bttest::loopback_options(*loader);
  ASSERT_TRUE(loader->sharedProjects().registerProjectFiles(KePath(root + "/other"), KePath(root + "/other/game.kep")));
  RecordingCB cb;
  cb.polling = true;
  IKestrun2DownloaderProject *project = loader->createProject("game", (root + "/game").c_str(), &cb);
  project->download();
  kedtest::wait_for(
      [&]
      {
        while (project->poll())
        {
        }
        return cb.has("downloaddone") || cb.has("terminated");
      });
  ADD_FAILURE() << "the copy was not killed before it ended";
  loader->release();
}

// sha1sum's digest of each path, in order.
std::vector<std::string> sha1sums(const std::vector<std::string> &paths)
{
  std::vector<std::string> argv = {"sha1sum", "--"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  testutil::ProcessResult r = testutil::run_process(argv);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> out;
  std::string line;
  for (char c : r.out)
    if (c == '\n')
    {
      out.push_back(line.substr(0, line.find(' ')));
      line.clear();
    }
    else
      line += c;
  return out;
}

// A copy from another installation killed in the middle of a file: the files copied
// before stand whole, the one cut short stays under the copy's own name, and the next run
// keeps both - it copies no whole file again, continues the cut one where it ended, and
// every installed file is the sibling's byte for byte. The kill lands at a known point:
// fanotify holds each read of the large file until this test allows it.
TEST(KedPrepare, CopyKilledMidFileResumesWithoutLosingCopiedData)
{
  TempDir dir;
  const std::string other = dir.file("other"), install = dir.file("game");
  ASSERT_EQ(kedtest::py("src, out = sys.argv[1], sys.argv[2]\n"
                        "files = ['a.bin', 'big.bin', 'c.bin']\n"
                        "sizes = [2 * 1048576 + 1, 12 * 1048576 + 123, 1048576 + 7]\n"
                        "for i, p in enumerate(files):\n"
                        "    os.makedirs(src, exist_ok=True)\n"
                        "    block = hashlib.sha256(p.encode()).digest() * 2048\n"
                        "    data = (block * (sizes[i] // len(block) + 1))[:sizes[i]]\n"
                        "    open(os.path.join(src, p), 'wb').write(data)\n"
                        "    os.utime(os.path.join(src, p), (1600000000 + i, 1600000000 + i))\n"
                        "data = kepmaker.make_kep(src, files, 1048576, 'game', '1.0')\n"
                        "open(os.path.join(src, 'game.kep'), 'wb').write(data)\n"
                        "os.makedirs(out, exist_ok=True)\n"
                        "open(os.path.join(out, 'game.kep'), 'wb').write(data)\n",
                        {other, install}),
            "");
  std::vector<std::string> sources, targets;
  for (const char *f : kCopyKillFiles)
  {
    sources.push_back(other + "/" + f);
    targets.push_back(install + "/" + f);
  }
  const std::vector<std::string> expected = sha1sums(sources);
  ASSERT_EQ(expected.size(), 3u);

  int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fan < 0)
    GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN: " << strerror(errno);
  struct FdCloser
  {
    int &fd;
    ~FdCloser()
    {
      if (fd >= 0)
        close(fd);
      fd = -1;
    }
  } fanCloser{fan};
  ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, sources[1].c_str()), 0) << strerror(errno);

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  testutil::ServerProcess child;
  ASSERT_TRUE(child.start({exe, "--gtest_filter=KedPrepareChild.CopiesUntilKilled"}, dir.file("child.log"),
                          {std::string(kCopyKillDir) + "=" + dir.path()}));
  // Let the child's first reads of the large file through, kill it while it waits for
  // the next one, and only then answer that one (a denial: nothing more is copied).
  int allowed = 0;
  bool killed = false;
  while (!killed)
  {
    struct pollfd p = {fan, POLLIN, 0};
    // a bound for a child that never reads the file, not a timing decision
    ASSERT_EQ(poll(&p, 1, 120000), 1) << "the child never read the large file\n" << child.log();
    char buf[4096];
    ssize_t len = read(fan, buf, sizeof buf);
    ASSERT_GT(len, 0) << strerror(errno);
    for (auto *m = reinterpret_cast<fanotify_event_metadata *>(buf); FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len))
    {
      struct fanotify_response answer = {m->fd, FAN_ALLOW};
      if (m->pid == child.pid() && !killed && ++allowed > kReadsBeforeKill)
      {
        ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
        killed = true;
        answer.response = FAN_DENY;
      }
      EXPECT_EQ(write(fan, &answer, sizeof answer), ssize_t(sizeof answer));
      close(m->fd);
    }
  }
  child.stop();
  close(fan);
  fan = -1;

  // What the kill left: the first file whole, the second only under the copy's name,
  // the third not begun.
  EXPECT_EQ(sha1sums({targets[0]}), std::vector<std::string>{expected[0]});
  EXPECT_FALSE(ke_file_exists(KePath(targets[1])));
  const std::string partial = targets[1] + ".kedcopy";
  const int64_t had = ke_file_size(KePath(partial));
  EXPECT_GE(had, int64_t(kReadsBeforeKill) * 1048576) << child.log();
  EXPECT_LT(had, ke_file_size(KePath(sources[1])));
  EXPECT_FALSE(ke_file_exists(KePath(targets[2])));

  KeLogCapture log;
  KedLoader *loader = new KedLoader(KePath(dir.file("home")));
  bttest::loopback_options(*loader);
  ASSERT_TRUE(loader->sharedProjects().registerProjectFiles(KePath(other), KePath(other + "/game.kep")));
  RecordingCB cb;
  cb.polling = true;
  IKestrun2DownloaderProject *project = loader->createProject("game", install.c_str(), &cb);
  project->download();
  const bool done = kedtest::wait_for(
      [&]
      {
        while (project->poll())
        {
        }
        return cb.has("downloaddone") || cb.has("terminated");
      });
  project->stop();
  kedtest::wait_for(
      [&]
      {
        while (project->poll())
        {
        }
        return cb.has("terminated");
      });
  loader->release();
  ASSERT_TRUE(done && cb.has("downloaddone")) << all_lines(log.all()) << all_lines(cb.lines());
  // Nothing the killed run had copied is copied again.
  EXPECT_TRUE(log.contains("Continuing the copy of " + targets[1] + " at " + std::to_string(had) + " bytes"))
      << all_lines(log.all());
  EXPECT_EQ(with_prefix(log.all(), "Copied "), (std::vector<std::string>{"Copied " + sources[1] + " to " + targets[1],
                                                                         "Copied " + sources[2] + " to " + targets[2]}))
      << all_lines(log.all());
  EXPECT_EQ(sha1sums(targets), expected);
  for (size_t i = 0; i < targets.size(); ++i)
    EXPECT_EQ(ke_file_mtime(KePath(targets[i])), 1600000000 + int64_t(i)) << targets[i];
  EXPECT_FALSE(ke_file_exists(KePath(partial)));
}
} // namespace

namespace
{
// ---- end to end: nginx serves src/game/ (a.bin, and hd/t1.bin, hd/t2.bin of pack "hd")
// as the game's web seed

const int kSeedBases = 16;

struct SeededGame
{
  TempDir dir;
  std::string install = dir.file("install"), kepPath = install + "/game.kep", packs = dir.file("packs");
  testutil::NginxServer nginx;
  KedLoader *loader = new KedLoader(KePath(dir.file("home")));
  RecordingCB cb;
  IKestrun2DownloaderProject *project = nullptr;
  int webPort = 0;
  SeededGame()
  {
    EXPECT_TRUE(ke_create_folders(KePath(packs)));
    EXPECT_EQ(kedtest::py("src, out = sys.argv[1], sys.argv[2]\n"
                          "files = ['a.bin', 'hd/t1.bin', 'hd/t2.bin']\n"
                          "for i, p in enumerate(files):\n"
                          "    os.makedirs(os.path.dirname(os.path.join(src, p)) or src, exist_ok=True)\n"
                          "    open(os.path.join(src, p), 'wb').write(bytes(range(i, 256)) * (200 + 50 * i))\n"
                          "    os.utime(os.path.join(src, p), (1600000000 + i, 1600000000 + i))\n"
                          "os.makedirs(os.path.dirname(out), exist_ok=True)\n"
                          "open(out, 'wb').write(kepmaker.make_kep(src, files, 16384, 'game', '1.0', {'pack_hd': ['hd/t1.bin', "
                          "'hd/t2.bin']}))\n",
                          {dir.file("src/game"), kepPath}),
              "");
    webPort = testutil::free_tcp_port();
    ke_create_folders(KePath(dir.file("nginx")));
    // Many seed base URLs on one server: a torrent keeps the seeds it took for the
    // loader's life, and each download here takes up to four.
    std::string block = "server { listen 127.0.0.1:" + std::to_string(webPort) +
                        "; location ~ ^/s[0-9]+/game/1\\.0/(.*)$ { alias " + dir.file("src") + "/$1; } }";
    EXPECT_TRUE(nginx.start(dir.file("nginx"), block, webPort));
    bttest::loopback_options(*loader);
    for (int i = 0; i < kSeedBases; ++i)
      loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(webPort) + "/s" + std::to_string(i) + "/").c_str(), 1);
    cb.polling = true;
    project = loader->createProject("game", install.c_str(), &cb);
    project->setKepCacheFolder("game_kepcache");
    project->enableContentPacks(packs.c_str());
  }
  ~SeededGame() { loader->release(); }
  bool downloadUntilDone()
  {
    if (cb.has("downloaddone"))
    {
      // the finished download seeds on: end it before the next one starts
      project->stop();
      kedtest::wait_for(
          [&]
          {
            while (project->poll())
            {
            }
            return cb.has("terminated");
          });
    }
    cb.clear();
    project->download();
    return kedtest::wait_for(
               [&]
               {
                 while (project->poll())
                 {
                 }
                 return cb.has("downloaddone") || cb.has("terminated");
               }) &&
           cb.has("downloaddone");
  }
  bool installed(const std::string &file, int64_t time)
  {
    return testutil::read_file(install + "/" + file) == testutil::read_file(dir.file("src/game/" + file)) &&
           ke_file_mtime(KePath(install + "/" + file)) == time;
  }
  size_t requests(const std::string &file) const
  {
    const std::string log = nginx.accessLog(), line = "/game/1.0/game/" + file + " HTTP";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      ++n;
    return n;
  }
};

// A second installation on the machine holds every file: they are copied (the project
// passes through state 3) and the web seed is asked for nothing.
TEST(KedPrepare, SecondInstallationIsCopiedNotDownloaded)
{
  SeededGame g;
  const std::string first = g.dir.file("first");
  for (const char *f : {"a.bin", "hd/t1.bin", "hd/t2.bin"})
    ASSERT_TRUE(ke_copy_file(KePath(g.dir.file("src/game/") + f), KePath(first + "/" + f), true));
  ASSERT_TRUE(ke_set_file_mtime(KePath(first + "/a.bin"), 1600000000));
  ASSERT_TRUE(ke_set_file_mtime(KePath(first + "/hd/t1.bin"), 1600000001));
  ASSERT_TRUE(ke_set_file_mtime(KePath(first + "/hd/t2.bin"), 1600000002));
  ASSERT_TRUE(ke_copy_file(KePath(g.kepPath), KePath(first + "/game.kep"), false));
  ASSERT_TRUE(g.loader->sharedProjects().registerProjectFiles(KePath(first), KePath(first + "/game.kep")));
  g.project->enablePack("hd");
  KeLogCapture log;
  ASSERT_TRUE(g.downloadUntilDone()) << all_lines(log.all()) << all_lines(g.cb.lines());
  EXPECT_TRUE(g.cb.has("status 3 2")) << all_lines(g.cb.lines());
  EXPECT_EQ(with_prefix(log.all(), "Copied ").size(), 3u) << all_lines(log.all());
  EXPECT_TRUE(g.installed("a.bin", 1600000000));
  EXPECT_TRUE(g.installed("hd/t1.bin", 1600000001));
  EXPECT_TRUE(g.installed("hd/t2.bin", 1600000002));
  EXPECT_EQ(g.nginx.accessLog().find("/game/1.0/game/"), std::string::npos) << g.nginx.accessLog();
}

// Files asked for by path while a download runs are fetched by the next one: one file
// of the pack writes the partial request, the rest later the full one.
TEST(KedPrepare, FilesAskedForByPathAreFetchedAndRequestTheirPack)
{
  SeededGame g;
  KeLogCapture log;
  ASSERT_TRUE(g.downloadUntilDone()) << all_lines(log.all());
  EXPECT_TRUE(g.installed("a.bin", 1600000000));
  EXPECT_FALSE(ke_file_exists(KePath(g.install + "/hd/t1.bin")));

  const char *one[] = {"hd/t1.bin"};
  EXPECT_TRUE(g.project->partialDownload(one, 1));
  ASSERT_TRUE(g.downloadUntilDone()) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Additional download hd/t1.bin"));
  EXPECT_TRUE(g.installed("hd/t1.bin", 1600000001));
  EXPECT_FALSE(ke_file_exists(KePath(g.install + "/hd/t2.bin")));
  EXPECT_EQ(testutil::read_file(g.packs + "/hd.rqp"), "1");
  EXPECT_FALSE(ke_file_exists(KePath(g.packs + "/hd.rq2")));
  EXPECT_GT(g.requests("hd/t1.bin"), 0u) << g.nginx.accessLog();
  EXPECT_EQ(g.requests("hd/t2.bin"), 0u) << g.nginx.accessLog();

  const char *rest[] = {"hd/t2.bin"};
  EXPECT_TRUE(g.project->partialDownload(rest, 1));
  const size_t before = g.requests("hd/t1.bin");
  ASSERT_TRUE(g.downloadUntilDone()) << all_lines(log.all());
  EXPECT_TRUE(g.installed("hd/t2.bin", 1600000002));
  EXPECT_EQ(testutil::read_file(g.packs + "/hd.rq2"), "1");
  EXPECT_FALSE(ke_file_exists(KePath(g.packs + "/hd.rqp")));
  EXPECT_TRUE(log.contains(g.packs + "/hd.rq2 created because all pack files are requested"));
  EXPECT_GT(g.requests("hd/t2.bin"), 0u);
  EXPECT_EQ(g.requests("hd/t1.bin"), before) << g.nginx.accessLog();
}
} // namespace
