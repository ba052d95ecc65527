// Downloads into the in-place storage from real sources on loopback: an aria2c
// seeder reached as a forced peer, and nginx as a web seed.
#include "updater/core/keFiles.h"
#include "updater/downloader/bt/ltResume.h"
#include "updater/downloader/bt/testutil/btTestUtil.h"
#include "updater/downloader/kedFileUtils.h"
#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_flags.hpp>

namespace
{
using namespace bttest;
using testutil::read_file;
using testutil::TempDir;

// Path, size and seed. With pieces of 32768 bytes, a.bin takes 4 pieces, b.bin exactly 2, c.txt 1
// and d.bin 10, so 17 in all. b.bin ends on a piece boundary and needs no pad file after it.
const std::vector<SourceFile> kGame = {
    {"data/a.bin", 100000, 1}, {"data/b.bin", 65536, 2}, {"c.txt", 777, 3}, {"sub/dir/d.bin", 300001, 4}};
const int kPieceLength = 32768;

// Gives each test its own source tree, manifest and empty install folder. The cache path stays
// empty, which means no cache; a test that wants one sets it before building its LtStorageFiles.
struct Fixture
{
  TempDir dir;
  std::string kepBytes;
  std::string kepPath;
  KedKepContent kep;
  KePath game, cache;
  Fixture()
  {
    kepPath = dir.file("game.kep");
    kepBytes = make_game(dir.file("src"), "game", kGame, kPieceLength, kepPath);
    EXPECT_TRUE(readKepManifest(KePath(kepPath), kep, 0));
    game = KePath(dir.file("install"));
    ke_create_folders(game);
  }
  lt::torrent_handle add(lt::session &session, LtStorageRegistry &registry, LtStorageFiles &files,
                         const std::vector<uint8_t> &resume = {}, bool holdCheck = false)
  {
    lt::add_torrent_params params;
    // Parsed resume data replaces params as a whole, so the torrent info, path and flags below
    // must be set after it.
    if (!resume.empty())
    {
      lt::error_code ec;
      params = lt::read_resume_data({reinterpret_cast<const char *>(resume.data()), int(resume.size())}, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    lt::error_code ec;
    params.ti = std::make_shared<lt::torrent_info>(kepBytes.data(), int(kepBytes.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
    params.save_path = game.str();
    // With both flags cleared the torrent starts at once and libtorrent's queue doesn't pause or
    // resume it.
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags &= ~lt::torrent_flags::paused;
    // Registered under the info hash before the torrent is added, because the session may need the
    // storage as soon as add_torrent runs.
    registry.put(kep.infoHash, &files, resume, {}, holdCheck);
    return session.add_torrent(std::move(params));
  }
  void expectInstalled()
  {
    for (const SourceFile &f : kGame)
    {
      // Comparing inside EXPECT_TRUE keeps whole binary files out of the failure message.
      EXPECT_TRUE(read_file(dir.file("install/" + f.path)) == read_file(dir.file("src/game/" + f.path))) << f.path;
      // The expected time is derived from the seed, for example 1600000004 for d.bin. A finished
      // download has to set it, not just write the bytes.
      EXPECT_EQ(ke_file_mtime(KePath(game, f.path)), 1600000000 + f.seed) << f.path;
    }
  }
};

TEST(BtDownload, FromAria2SeederIntoEmptyFolder)
{
  Fixture fx;
  // The torrent lists pad files as well, so they are put into the source tree before the seeder
  // starts serving it.
  add_pad_files(fx.dir.file("src"), "game", fx.kepBytes);
  testutil::ServerProcess seeder;
  int port = start_aria2_seeder(seeder, fx.dir.file("src"), fx.kepPath, fx.dir.file("aria2.log"));
  ASSERT_NE(port, 0);
  // The cache lies inside the game folder, and its path must be set before files is built.
  fx.cache = KePath(fx.dir.file("install/game_kepcache"));
  LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
  KedLoader *loader = bttest::new_test_loader();
  loopback_options(*loader);
  lt::session *session = loader->getSession();
  lt::torrent_handle handle = fx.add(*session, loader->storageRegistry(), files);
  handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(port)));
  PumpResult result = pump_until_finished(*session, handle, files);
  EXPECT_TRUE(result.finished);
  fx.expectInstalled();
  // Files may complete in any order, so the indices are sorted before the comparison.
  std::vector<int> sorted = result.completedFiles;
  std::sort(sorted.begin(), sorted.end());
  // torrent indices of the four files: pads follow a.bin and c.txt
  EXPECT_EQ(sorted, (std::vector<int>{0, 2, 3, 5}));
  // Every file must have left the cache. Empty folders may remain, since only regular files are
  // listed.
  EXPECT_EQ(testutil::run_process({"find", fx.cache.str(), "-type", "f"}).out, "");
  // Released while files and fx still exist, because the registry was given a pointer to files,
  // which in turn points into fx.
  loader->release();
}

TEST(BtDownload, FromNginxWebSeedWithoutCache)
{
  Fixture fx;
  testutil::NginxServer nginx;
  int port = testutil::free_tcp_port();
  // The server's working folder has to exist before nginx starts in it.
  ke_create_folders(KePath(fx.dir.file("nginx")));
  ASSERT_TRUE(nginx.start(fx.dir.file("nginx"),
                          "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + fx.dir.file("src") + "; }", port));
  LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
  KedLoader *loader = bttest::new_test_loader();
  loopback_options(*loader);
  lt::session *session = loader->getSession();
  lt::torrent_handle handle = fx.add(*session, loader->storageRegistry(), files);
  // For a torrent of several files libtorrent appends the torrent name and the file path to a URL
  // ending in a slash, giving /game/sub/dir/d.bin under the served root.
  handle.add_url_seed("http://127.0.0.1:" + std::to_string(port) + "/");
  PumpResult result = pump_until_finished(*session, handle, files);
  EXPECT_TRUE(result.finished);
  // Only the contents are compared here, not the modification times that expectInstalled() also
  // checks.
  for (const SourceFile &f : kGame)
    EXPECT_TRUE(read_file(fx.dir.file("install/" + f.path)) == read_file(fx.dir.file("src/game/" + f.path))) << f.path;
  // Without a cache no file is reported as completed, even though the download finished.
  EXPECT_TRUE(result.completedFiles.empty());
  // Shows that the data really came through the web seed.
  EXPECT_NE(nginx.accessLog().find("GET /game/sub/dir/d.bin"), std::string::npos) << nginx.accessLog();
  loader->release();
}

// A seeder serving a damaged copy fails a hash check and is banned; another seeder
// then brings the right data.
TEST(BtDownload, DamagedSeederIsBannedAndFilesEndRight)
{
  Fixture fx;
  add_pad_files(fx.dir.file("src"), "game", fx.kepBytes);
  // Copied after the pad files were added, so the bad seeder has a full tree and differs only by
  // the byte changed below.
  ASSERT_EQ(testutil::run_process({"cp", "-a", fx.dir.file("src"), fx.dir.file("bad")}).exitCode, 0);
  std::string damaged = read_file(fx.dir.file("bad/game/sub/dir/d.bin"));
  // Offset 100000 lies in the fourth piece of d.bin, bytes 98304 to 131071. The size stays the
  // same, so only the hash check can notice the change.
  damaged[100000] ^= 0x55;
  ASSERT_TRUE(testutil::write_file(fx.dir.file("bad/game/sub/dir/d.bin"), damaged));
  testutil::ServerProcess bad, good;
  int badPort = start_aria2_seeder(bad, fx.dir.file("bad"), fx.kepPath, fx.dir.file("bad.log"));
  ASSERT_NE(badPort, 0);
  fx.cache = KePath(fx.dir.file("install/game_kepcache"));
  LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
  KedLoader *loader = bttest::new_test_loader();
  loopback_options(*loader);
  lt::session *session = loader->getSession();
  lt::torrent_handle handle = fx.add(*session, loader->storageRegistry(), files);
  handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(badPort)));
  // This peer alone can't complete the torrent, as one piece keeps failing its hash, so the counts
  // are checked and not result.finished.
  PumpResult first = pump_until_finished(*session, handle, files, true);
  EXPECT_GE(first.hashFailed, 1);
  EXPECT_GE(first.peerBanned, 1);
  // isFileFinal() takes the manifest index, 3 for d.bin, not its torrent index 5.
  EXPECT_FALSE(files.isFileFinal(3)); // d.bin waits for its good piece
  // Started only now, so the first round could get data from the damaged seeder alone.
  int goodPort = start_aria2_seeder(good, fx.dir.file("src"), fx.kepPath, fx.dir.file("good.log"));
  ASSERT_NE(goodPort, 0);
  // the ban is by address: reach the good seeder through another loopback address
  handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.2"), uint16_t(goodPort)));
  PumpResult second = pump_until_finished(*session, handle, files);
  EXPECT_TRUE(second.finished);
  fx.expectInstalled();
  loader->release();
}

// Installs the source files into the game folder as a finished download leaves them.
void install_copy(Fixture &fx)
{
  for (const SourceFile &f : kGame)
  {
    KePath to(fx.game, f.path);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(ke_copy_file(KePath(fx.dir.file("src/game/" + f.path)), to, true));
    // Set after the copy, since writing the file changes its time. The resume data records this
    // time and the check compares it.
    ASSERT_TRUE(ke_set_file_mtime(to, 1600000000 + f.seed));
  }
}

// Builds resume data with all files selected from what is on disk, so install_copy() must have
// run. An empty piece bitmap counts every piece as present; a filled one tells which pieces are
// there.
std::vector<uint8_t> resume_for_all(Fixture &fx, const KedBitmap &pieces = {})
{
  lt::error_code ec;
  lt::torrent_info ti(fx.kepBytes.data(), int(fx.kepBytes.size()), ec);
  KedBitmap selection;
  selection.resize(fx.kep.files.size());
  for (size_t i = 0; i < fx.kep.files.size(); ++i)
    selection.set(i);
  std::vector<char> bytes;
  EXPECT_TRUE(makeFastResumeBytes(bytes, fx.game, ti, ti.files(), selection, pieces, nullptr, &fx.cache));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

struct CheckResult
{
  bool checked = false;
  int rejected = 0;
  std::string rejectedText;
};

// Collects alerts until the torrent has been checked or 60 seconds have passed. On a time-out
// checked stays false, so callers have to test it. A rejection doesn't end the wait, because a
// full check follows it.
CheckResult wait_checked(lt::session &session)
{
  CheckResult result;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!result.checked && std::chrono::steady_clock::now() < until)
  {
    session.wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert *> alerts;
    session.pop_alerts(&alerts);
    for (lt::alert *a : alerts)
    {
      // The text is copied at once, as libtorrent's alerts are valid only until the next
      // pop_alerts().
      if (auto *r = lt::alert_cast<lt::fastresume_rejected_alert>(a))
        ++result.rejected, result.rejectedText = r->message();
      if (lt::alert_cast<lt::torrent_checked_alert>(a))
        result.checked = true;
    }
  }
  return result;
}

TEST(BtResume, GeneratedDataReadsBackInLibtorrentAndPython)
{
  Fixture fx;
  install_copy(fx);
  std::vector<uint8_t> bytes = resume_for_all(fx);
  lt::error_code ec;
  lt::add_torrent_params params = lt::read_resume_data({reinterpret_cast<const char *>(bytes.data()), int(bytes.size())}, ec);
  ASSERT_FALSE(ec) << ec.message();
  lt::torrent_info ti(fx.kepBytes.data(), int(fx.kepBytes.size()), ec);
  EXPECT_EQ(params.info_hashes.v1, ti.info_hashes().v1);
  // The piece counts must agree first, so that all_set() below speaks for the whole torrent.
  ASSERT_EQ(params.have_pieces.size(), ti.num_pieces());
  EXPECT_TRUE(params.have_pieces.all_set());
  ASSERT_EQ(int(params.file_priorities.size()), ti.num_files());
  // Pad files get priority 0, meaning not wanted, and real files get 1.
  for (int i = 0; i < ti.num_files(); ++i)
    EXPECT_EQ(int(static_cast<uint8_t>(params.file_priorities[size_t(i)])), ti.files().pad_file_at(lt::file_index_t(i)) ? 0 : 1);

  // Reads the same bytes with a separate decoder and compares each entry with the file on disk.
  // The first path component, the torrent name, is cut off to find the file in the game folder. A
  // piece of 32768 bytes has 2 blocks of 16384.
  testutil::ProcessResult r =
      testutil::run_python(R"(
import os, sys
sys.path.insert(0, sys.argv[1])
import kepmaker
d = kepmaker.bdecode(sys.stdin.buffer.read())
for path, (size, mtime, complete), prio in zip(d[b"mapped_files"], d[b"file sizes"], d[b"file_priority"]):
    rel = path.decode().split("/", 1)[1]
    if rel.startswith(".pad/"):
        assert prio == 0 and complete == 0, rel
        continue
    st = os.stat(os.path.join(sys.argv[2], rel))
    assert (size, mtime, complete, prio) == (st.st_size, int(st.st_mtime), 1, 1), (rel, size, mtime)
assert set(d[b"pieces"]) == {3}
assert d[b"blocks per piece"] == 2 and d[b"file-format"] == b"libtorrent resume file"
print("ok")
)",
                           {testutil::source_dir() + "/testdata/kep", fx.game.str()}, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(r.out, "ok\n");
}

TEST(BtResume, AcceptedResumeHashesNoPresentPiece)
{
  Fixture fx;
  install_copy(fx);
  std::vector<uint8_t> resume = resume_for_all(fx);
  LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
  KedLoader *loader = bttest::new_test_loader();
  loopback_options(*loader);
  lt::session *session = loader->getSession();
  // The counter isn't tied to one torrent, so its value before the add is the base for the
  // comparison.
  uint64_t hashesBefore = lt_storage_hash_jobs();
  lt::torrent_handle handle = fx.add(*session, loader->storageRegistry(), files, resume);
  CheckResult check = wait_checked(*session);
  EXPECT_TRUE(check.checked);
  EXPECT_EQ(check.rejected, 0) << check.rejectedText;
  // With all pieces taken as present the torrent goes straight to seeding, with no peer connected.
  EXPECT_TRUE(handle.status().is_seeding);
  // An unchanged count shows that the pieces were accepted from the resume data without being
  // hashed.
  EXPECT_EQ(lt_storage_hash_jobs(), hashesBefore);
  for (size_t r = 0; r < fx.kep.files.size(); ++r)
    EXPECT_TRUE(files.isFileFinal(r));
  loader->release();
}

// A held resume check keeps the torrent checking until the check is released.
TEST(BtResume, HeldCheckRunsWhenReleased)
{
  Fixture fx;
  install_copy(fx);
  std::vector<uint8_t> resume = resume_for_all(fx);
  LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
  KedLoader *loader = bttest::new_test_loader();
  loopback_options(*loader);
  lt::session *session = loader->getSession();
  // The last argument holds the check. Without it the torrent could leave the checking state
  // before the next line looks.
  lt::torrent_handle handle = fx.add(*session, loader->storageRegistry(), files, resume, true);
  EXPECT_EQ(handle.status().state, lt::torrent_status::checking_resume_data);
  // The check is found by info hash, the key it was registered under in add(). Waiting for the
  // checked alert before this call would only time out.
  loader->storageRegistry().releaseCheck(fx.kep.infoHash);
  CheckResult check = wait_checked(*session);
  EXPECT_TRUE(check.checked);
  EXPECT_EQ(check.rejected, 0) << check.rejectedText;
  EXPECT_TRUE(handle.status().is_seeding);
  loader->release();
}

// A torrent removed while its check is held drops the check (and the torrent it holds);
// a release afterwards finds nothing to run.
TEST(BtResume, TorrentRemovedWhileItsCheckIsHeld)
{
  Fixture fx;
  install_copy(fx);
  std::vector<uint8_t> resume = resume_for_all(fx);
  LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
  KedLoader *loader = bttest::new_test_loader();
  loopback_options(*loader);
  lt::session *session = loader->getSession();
  lt::torrent_handle handle = fx.add(*session, loader->storageRegistry(), files, resume, true);
  // The check is still held at this point, so removal has to end it without a release.
  session->remove_torrent(handle);
  bool removed = false, checked = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends at the removed alert or after 60 seconds. Both flags stay set once seen, so a checked
  // alert in an earlier batch isn't lost.
  while (!removed && std::chrono::steady_clock::now() < until)
  {
    session->wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert *> alerts;
    session->pop_alerts(&alerts);
    for (lt::alert *a : alerts)
    {
      removed = removed || lt::alert_cast<lt::torrent_removed_alert>(a);
      checked = checked || lt::alert_cast<lt::torrent_checked_alert>(a);
    }
  }
  EXPECT_TRUE(removed);
  // The dropped check must not report the torrent as checked.
  EXPECT_FALSE(checked);
  loader->storageRegistry().releaseCheck(fx.kep.infoHash);
  loader->release();
}

// One way to make an installed file disagree with its resume data; the name labels a failing round
// in the test output.
struct Damage
{
  const char *name;
  bool changeSize;
};

TEST(BtResume, ChangedSizeOrTimeIsRejected)
{
  // Each round has its own fixture and loader, so the first change can't affect the second round.
  for (const Damage &d : {Damage{"size", true}, Damage{"time", false}})
  {
    SCOPED_TRACE(d.name);
    Fixture fx;
    install_copy(fx);
    // Made before the file is changed, so it records the old size and time.
    std::vector<uint8_t> resume = resume_for_all(fx);
    KePath changed(fx.game, "c.txt");
    // Cutting c.txt from 777 to 700 bytes tests the size. The other case leaves the contents alone
    // and moves only the time, from 1600000003 to 1700000000, which must be enough for a
    // rejection.
    if (d.changeSize)
      ASSERT_TRUE(ked_truncate_file(changed, 700));
    else
      ASSERT_TRUE(ke_set_file_mtime(changed, 1700000000));
    LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
    KedLoader *loader = bttest::new_test_loader();
    loopback_options(*loader);
    lt::session *session = loader->getSession();
    uint64_t hashesBefore = lt_storage_hash_jobs();
    fx.add(*session, loader->storageRegistry(), files, resume);
    CheckResult check = wait_checked(*session);
    // The check completes in spite of the rejection.
    EXPECT_TRUE(check.checked);
    EXPECT_EQ(check.rejected, 1);
    EXPECT_GT(lt_storage_hash_jobs(), hashesBefore); // the full check ran instead
    loader->release();
  }
}

// With the cache on, a file the resume data lacks a piece of leaves the game folder
// during the check and comes back only when downloaded.
TEST(BtResume, MissingPieceMovesFileIntoCacheUntilFinal)
{
  Fixture fx;
  install_copy(fx);
  fx.cache = KePath(fx.dir.file("install/game_kepcache"));
  lt::error_code ec;
  lt::torrent_info ti(fx.kepBytes.data(), int(fx.kepBytes.size()), ec);
  KedBitmap pieces;
  // The bitmap is filled explicitly because an empty one would stand for all pieces present.
  pieces.resize(size_t(ti.num_pieces()));
  for (int p = 0; p < ti.num_pieces(); ++p)
    pieces.set(size_t(p));
  // Index 16 of 17 pieces. It holds the last 5089 bytes of d.bin, from offset 294912 on.
  const int lastPiece = ti.num_pieces() - 1; // the last piece of sub/dir/d.bin
  pieces.reset(size_t(lastPiece));
  std::vector<uint8_t> resume = resume_for_all(fx, pieces);
  // the download is to bring the piece: damage the copy on disk
  ASSERT_TRUE(testutil::write_file(fx.dir.file("install/sub/dir/d.bin"),
                                   read_file(fx.dir.file("install/sub/dir/d.bin")).substr(0, 300000) + "X"));
  // The damaged copy has the recorded size of 300001 bytes, 300000 plus the "X". With the recorded
  // time put back as well, the resume data is accepted and the file counts as lacking only its
  // last piece.
  ASSERT_TRUE(ke_set_file_mtime(KePath(fx.game, "sub/dir/d.bin"), 1600000004));

  add_pad_files(fx.dir.file("src"), "game", fx.kepBytes);
  testutil::ServerProcess seeder;
  int port = start_aria2_seeder(seeder, fx.dir.file("src"), fx.kepPath, fx.dir.file("aria2.log"));
  ASSERT_NE(port, 0);
  LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
  KedLoader *loader = bttest::new_test_loader();
  loopback_options(*loader);
  lt::session *session = loader->getSession();
  lt::torrent_handle handle = fx.add(*session, loader->storageRegistry(), files, resume);
  CheckResult check = wait_checked(*session);
  EXPECT_EQ(check.rejected, 0) << check.rejectedText;
  // No peer is connected yet, so the check itself must have moved the file into the cache.
  EXPECT_FALSE(ke_file_exists(KePath(fx.game, "sub/dir/d.bin")));
  EXPECT_TRUE(ke_file_exists(KePath(fx.cache, "sub/dir/d.bin")));
  // Connected only after the two checks above; otherwise the download could finish and move the
  // file back before they look.
  handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(port)));
  PumpResult result = pump_until_finished(*session, handle, files);
  EXPECT_TRUE(result.finished);
  // Only d.bin, torrent index 5, completes. The other files were already whole and aren't reported
  // again.
  EXPECT_EQ(result.completedFiles, (std::vector<int>{5}));
  // Covers d.bin's time as well, which has to be right again after the move back from the cache.
  fx.expectInstalled();
  loader->release();
}

TEST(BtResume, TorrentAndManifestIndices)
{
  Fixture fx;
  lt::error_code ec;
  lt::torrent_info ti(fx.kepBytes.data(), int(fx.kepBytes.size()), ec);
  // torrent files: a.bin, pad, b.bin, c.txt, pad, d.bin
  const int toManifest[][2] = {{0, 0}, {2, 1}, {3, 2}, {5, 3}, {-1, 0}, {6, 0}};
  // Each pair is a torrent index and its manifest index. The out-of-range inputs -1 and 6 give 0,
  // which is also the index of a.bin, so a caller can't tell them apart by the result.
  for (const auto &c : toManifest)
    EXPECT_EQ(ked_torrent_to_file_index(c[0], ti.files()), c[1]) << c[0];
  // The other direction skips the pads: manifest file 1 is torrent file 2, and 3 is 5. Index 4 is
  // past the last of the four files and gives 0.
  const int toTorrent[][2] = {{0, 0}, {1, 2}, {2, 3}, {3, 5}, {4, 0}};
  for (const auto &c : toTorrent)
    EXPECT_EQ(ked_file_to_torrent_index(size_t(c[0]), fx.kep.files, ti.files()), c[1]) << c[0];
}
} // namespace
