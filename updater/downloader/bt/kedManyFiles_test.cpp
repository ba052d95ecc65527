// Many-file games under load: install after install of a generated game of thousands of
// small files (most pieces end in a pad entry) through the public downloader API, from an
// nginx web seed and an aria2c seeder, the web seed alone or the seeder alone. Every
// install must finish, byte for byte. CI runs a short loop of a small game; `make stress`
// runs the long loops through the environment:
//   ORVAN_STRESS_FILES    files in the game
//   ORVAN_STRESS_MEAN     mean file size in bytes (sizes spread from 1 byte to twice that)
//   ORVAN_STRESS_INSTALLS installs in a row
//   ORVAN_STRESS_SOURCES  "both", "web" or "seeder"
#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/bt/btTestUtil.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedKep.h"
#include "updater/downloader/kedProjectTestUtil.h"
#include <chrono>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <thread>

namespace
{
using kedtest::lines_with;
using kedtest::poll_until;
using kedtest::RecordingCB;
using testutil::TempDir;

int env_int(const char *name, int fallback)
{
  const char *v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

std::string env_text(const char *name, const char *fallback)
{
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}

const int kPieceLength = 16384;
// The download limit of the source-split test until the seeder has served something.
const unsigned kLimitedRate = 150000;

// src/<project>/dNN/fNNNN.bin with sizes drawn from a fixed seed, the manifest at kepPath.
void make_many_file_game(const std::string &root, const std::string &project, int files, int mean, const std::string &kepPath,
                         bool pad = true)
{
  testutil::ProcessResult r = testutil::run_python(
      R"(
import os, random, sys
sys.path.insert(0, sys.argv[1])
import kepmaker
root, project, count, mean, piece, out = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
pad = sys.argv[8] == "1"
rnd = random.Random(55)
rels = []
for i in range(count):
    rel = "d%02d/f%05d.bin" % (i % 40, i)
    full = os.path.join(root, project, rel)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1, 2 * mean)))
    os.utime(full, (1600000000 + i, 1600000000 + i))
    rels.append(rel)
data = kepmaker.make_kep(os.path.join(root, project), rels, piece_length=piece, project=project, pad=pad)
os.makedirs(os.path.dirname(out), exist_ok=True)
open(out, "wb").write(data)
)",
      {testutil::source_dir() + "/testdata/kep", root, project, std::to_string(files), std::to_string(mean),
       std::to_string(kPieceLength), kepPath, pad ? "1" : "0"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
}

// "" when every file of the source game is in the install with the same bytes and time
// and nothing is left beside them but the manifest; else what differs.
std::string compare_install(const std::string &source, const std::string &install, const std::string &kepName)
{
  return testutil::run_python(R"(
import os, sys
src, dst, kep = sys.argv[1], sys.argv[2], sys.argv[3]
def walk(top):
    out = set()
    for d, dirs, files in os.walk(top):
        for f in files:
            out.add(os.path.relpath(os.path.join(d, f), top))
    return out
want = {p for p in walk(src) if not p.startswith(".pad/")}
have = walk(dst) - {kep}
problems = ["missing " + p for p in sorted(want - have)] + ["extra " + p for p in sorted(have - want)]
for p in sorted(want & have):
    a, b = os.path.join(src, p), os.path.join(dst, p)
    if open(a, "rb").read() != open(b, "rb").read():
        problems.append("differs " + p)
    elif int(os.stat(a).st_mtime) != int(os.stat(b).st_mtime):
        problems.append("time " + p)
print("\n".join(problems[:20]), end="")
)",
                              {source, install, kepName})
      .out;
}

TEST(KedManyFiles, RepeatedInstallsAllFinishRight)
{
  const int files = env_int("ORVAN_STRESS_FILES", 600);
  const int mean = env_int("ORVAN_STRESS_MEAN", 6000);
  const int installs = env_int("ORVAN_STRESS_INSTALLS", 20);
  const std::string sources = env_text("ORVAN_STRESS_SOURCES", "both");
  const bool web = sources != "seeder", seeder = sources != "web";
  TempDir dir;
  const std::string project = "many";
  const std::string kepPath = dir.file("src/" + project + ".kep");
  make_many_file_game(dir.file("src"), project, files, mean, kepPath);
  const std::string kepBytes = testutil::read_file(kepPath);
  bttest::add_pad_files(dir.file("src"), project, kepBytes);

  testutil::ServerProcess seed;
  int seedPort = 0;
  if (seeder)
  {
    seedPort = bttest::start_aria2_seeder(seed, dir.file("src"), kepPath, dir.file("aria2.log"));
    ASSERT_NE(seedPort, 0);
  }
  testutil::NginxServer nginx;
  int webPort = 0;
  if (web)
  {
    webPort = testutil::free_tcp_port();
    ke_create_folders(KePath(dir.file("nginx")));
    std::string block = "server { listen 127.0.0.1:" + std::to_string(webPort) + "; location /" + project + "/1.0/ { alias " +
                        dir.file("src") + "/; } }";
    ASSERT_TRUE(nginx.start(dir.file("nginx"), block, webPort));
  }

  int finished = 0;
  for (int i = 0; i < installs; ++i)
  {
    SCOPED_TRACE("install " + std::to_string(i));
    const std::string install = dir.file("install" + std::to_string(i));
    ASSERT_TRUE(ke_create_folders(KePath(install)));
    ASSERT_TRUE(testutil::write_file(install + "/" + project + ".kep", kepBytes));
    KeLogCapture log;
    RecordingCB cb;
    cb.polling = true;
    {
      TempDir home;
      KedLoader *loader = new KedLoader(KePath(home.path()));
      bttest::loopback_options(*loader);
      if (seeder)
        loader->addForcedPeer("127.0.0.1", seedPort);
      if (web)
        loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(webPort) + "/").c_str(), 1);
      IKestrun2DownloaderProject *p = loader->createProject(project.c_str(), install.c_str(), &cb);
      p->setKepCacheFolder((project + "_kepcache").c_str());
      p->download();
      // A stall shows as no end at all; the bound only keeps a broken build from
      // hanging the run (a good install of the CI game takes a few seconds).
      bool done = poll_until(
          p, [&] { return cb.has("downloaddone"); }, std::chrono::seconds(120));
      EXPECT_TRUE(done) << lines_with(log, "0 length") << lines_with(log, "snubbed") << lines_with(log, "HTTP seed")
                        << lines_with(log, "rror");
      if (!done)
      {
        KedNetStatus net;
        if (p->getNetStatus(&net))
          ADD_FAILURE() << "remaining " << net.remaining << " of " << net.wanted << ", peers " << net.peers;
        loader->release();
        break;
      }
      loader->release();
    }
    std::string differences = compare_install(dir.file("src/" + project), install, project + ".kep");
    EXPECT_EQ(differences, "");
    if (!differences.empty())
      break;
    ++finished;
    testutil::run_process({"rm", "-rf", install});
  }
  EXPECT_EQ(finished, installs);
}
// A manifest without pad entries cannot be laid out on the game's files (pieces would
// span two files): with a cache folder and files partly present it used to restart its
// torrent for ever ("Restarting torrent due to resume info fail"). It is refused at once,
// with the reason as the error text.
TEST(KedManyFiles, ManifestWithoutPadsIsRefusedNotRestarted)
{
  TempDir dir;
  const std::string project = "nopad";
  const std::string kepPath = dir.file("src/" + project + ".kep");
  make_many_file_game(dir.file("src"), project, 12, 20000, kepPath, false);
  const std::string install = dir.file("install");
  ASSERT_TRUE(ke_create_folders(KePath(install + "/d00")));
  ASSERT_TRUE(testutil::write_file(install + "/" + project + ".kep", testutil::read_file(kepPath)));
  ASSERT_TRUE(ke_copy_file(KePath(dir.file("src/" + project + "/d00/f00000.bin")), KePath(install + "/d00/f00000.bin"), true));
  const std::string partial = testutil::read_file(dir.file("src/" + project + "/d01/f00001.bin"));
  ASSERT_TRUE(ke_create_folders(KePath(install + "/d01")));
  ASSERT_TRUE(testutil::write_file(install + "/d01/f00001.bin", partial.substr(0, partial.size() / 2)));
  KeLogCapture log;
  RecordingCB cb;
  cb.polling = true;
  TempDir home;
  KedLoader *loader = new KedLoader(KePath(home.path()));
  bttest::loopback_options(*loader);
  loader->addHttpSeed("http://127.0.0.1:9/", 1);
  IKestrun2DownloaderProject *p = loader->createProject(project.c_str(), install.c_str(), &cb);
  p->setKepCacheFolder((project + "_kepcache").c_str());
  p->download();
  EXPECT_TRUE(poll_until(
      p, [&] { return cb.has("error 4"); }, std::chrono::seconds(60)))
      << lines_with(log, "", 200);
  EXPECT_NE(std::string(p->getLastErrorText()).find("is not padded to the piece length"), std::string::npos)
      << p->getLastErrorText();
  EXPECT_EQ(lines_with(log, "Restarting torrent"), "");
  loader->release();
  // nothing present was thrown away
  EXPECT_EQ(testutil::read_file(install + "/d01/f00001.bin"), partial.substr(0, partial.size() / 2));
}
} // namespace

namespace
{
// Payload bytes nginx sent, from its access log: every answered range (206) counts its
// length, a whole-file answer (200) the file's size.
int64_t web_seed_bytes(const std::string &accessLog, const std::string &root)
{
  return std::stoll(testutil::run_python(R"py(
import os, re, sys
log, root = sys.argv[1], sys.argv[2]
total = 0
for line in log.splitlines():
    m = re.match(r'"GET (\S+) HTTP/[\d.]+" (\d+) "([^"]*)"', line)
    if not m:
        continue
    status, rng = int(m.group(2)), m.group(3)
    if status == 206:
        a, b = rng[len("bytes="):].split("-")
        total += int(b) - int(a) + 1
    elif status == 200:
        total += os.path.getsize(os.path.join(root, m.group(1).split("/", 3)[3]))
print(total)
)py",
                                         {accessLog, root})
                        .out);
}

// What the aria2c seeder uploaded, through its own RPC interface.
int64_t seeder_bytes(int rpcPort)
{
  std::string out = testutil::run_python(R"(
import sys, xmlrpc.client
s = xmlrpc.client.ServerProxy("http://127.0.0.1:%s/rpc" % sys.argv[1])
print(sum(int(d["uploadLength"]) for d in s.aria2.tellActive()))
)",
                                         {std::to_string(rpcPort)})
                        .out;
  return out.empty() ? -1 : std::stoll(out);
}
} // namespace

// Which source carried which bytes: nginx's log and the seeder's own counter add up to
// the game (nothing came from elsewhere, nothing twice beyond a few blocks), and both
// carry a share. libtorrent makes its first connection to a peer on its once-a-second
// tick (the connect boost at resume comes while the torrent still checks its resume
// data) and tries uTP first, which aria2c does not speak: the TCP attempt follows only
// when the uTP one times out, and aria2c serves a new peer only from its next choke
// round on. Unthrottled on loopback the web seed has served all of a small game by then
// (about 2 s), and the seeder carries nothing. A download limit, as a user sets
// it, keeps the download running until the seeder has served something (its own
// counter says so); then the limit goes and the sources race to the end. The pieces that
// end in pad bytes come from the web seeds alone (they are fetched apart from
// libtorrent), so the seeder's share is of the other pieces.
TEST(KedManyFiles, BothSourcesAccountForTheGame)
{
  TempDir dir;
  const std::string project = "split";
  const std::string kepPath = dir.file("src/" + project + ".kep");
  make_many_file_game(dir.file("src"), project, 300, 20000, kepPath);
  const std::string kepBytes = testutil::read_file(kepPath);
  bttest::add_pad_files(dir.file("src"), project, kepBytes);
  KedKepContent kep;
  ASSERT_TRUE(readKepManifest(KePath(kepPath), kep, 0));
  int64_t gameBytes = 0;
  for (const KedKepContent::File &f : kep.files)
    gameBytes += f.size;

  const int seedPort = testutil::free_tcp_port(), rpcPort = testutil::free_tcp_port();
  testutil::ServerProcess seed;
  ASSERT_TRUE(seed.start({"aria2c", "--seed-ratio=0.0", "--bt-seed-unverified=true", "--dir=" + dir.file("src"),
                          "--listen-port=" + std::to_string(seedPort), "--enable-dht=false", "--enable-dht6=false",
                          "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true", "--no-conf=true",
                          "--console-log-level=warn", "--summary-interval=0", "--enable-rpc=true",
                          "--rpc-listen-port=" + std::to_string(rpcPort), "-T", kepPath},
                         dir.file("aria2.log")));
  ASSERT_TRUE(seed.waitForPort(seedPort));
  ASSERT_TRUE(seed.waitForPort(rpcPort));
  testutil::NginxServer nginx;
  const int webPort = testutil::free_tcp_port();
  ke_create_folders(KePath(dir.file("nginx")));
  ASSERT_TRUE(nginx.start(dir.file("nginx"),
                          "server { listen 127.0.0.1:" + std::to_string(webPort) + "; location /" + project + "/1.0/ { alias " +
                              dir.file("src") + "/; } }",
                          webPort));
  const std::string install = dir.file("install");
  ASSERT_TRUE(ke_create_folders(KePath(install)));
  ASSERT_TRUE(testutil::write_file(install + "/" + project + ".kep", kepBytes));
  KeLogCapture log;
  RecordingCB cb;
  cb.polling = true;
  TempDir home;
  KedLoader *loader = new KedLoader(KePath(home.path()));
  bttest::loopback_options(*loader);
  loader->setDownloadLimit(kLimitedRate);
  loader->addForcedPeer("127.0.0.1", seedPort);
  loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(webPort) + "/").c_str(), 1);
  IKestrun2DownloaderProject *p = loader->createProject(project.c_str(), install.c_str(), &cb);
  p->setKepCacheFolder((project + "_kepcache").c_str());
  p->download();
  int64_t seeded = 0;
  ASSERT_TRUE(poll_until(
      p,
      [&]
      {
        seeded = seeder_bytes(rpcPort);
        return seeded > 0 || cb.has("downloaddone");
      },
      std::chrono::seconds(120)))
      << lines_with(log, "127.0.0.1:" + std::to_string(seedPort));
  EXPECT_GT(seeded, 0) << "the download ended before the seeder served anything\n"
                       << lines_with(log, "127.0.0.1:" + std::to_string(seedPort));
  loader->setDownloadLimit(0);
  ASSERT_TRUE(poll_until(
      p, [&] { return cb.has("downloaddone"); }, std::chrono::seconds(120)));
  loader->release();
  EXPECT_EQ(compare_install(dir.file("src/" + project), install, project + ".kep"), "");

  const int64_t web = web_seed_bytes(nginx.accessLog(), dir.file("src"));
  const int64_t bt = seeder_bytes(rpcPort);
  printf("game %lld bytes: web seed %lld, seeder %lld\n", (long long)gameBytes, (long long)web, (long long)bt);
  ASSERT_GE(bt, 0);
  // Every byte came from one of the two (the web seed's pieces carry no pad bytes; the
  // seeder's blocks may hold some, and a block may arrive twice near the end).
  EXPECT_GE(web + bt, gameBytes);
  EXPECT_LE(web, gameBytes + int64_t(kPieceLength) * 64);
  // both sources carried a share; the seeder's at least what it had served at the event
  EXPECT_GE(bt, seeded);
  EXPECT_GT(bt, 0);
  EXPECT_LT(web, gameBytes);
}
