// Test fixtures for the BitTorrent tests: a game folder made into a ".kep" by the
// Python manifest tool, an aria2c seeder of it, and a download pump that feeds the
// storage the alerts the download action would feed it.
#pragma once
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/bt/ltStorage.h"
#include "updater/downloader/kedKep.h"
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <vector>

namespace bttest
{
struct SourceFile
{
  std::string path;
  size_t size;
  int seed;
};

// Writes the files under root/<project>/, and the manifest of them to kepPath.
// Returns the manifest bytes; pieceLength is the torrent's. tagsJson maps pack names to
// the files they hold, as a JSON object.
std::string make_game(const std::string &root, const std::string &project, const std::vector<SourceFile> &files, int pieceLength,
                      const std::string &kepPath, const std::string &tagsJson = "{}");

// Fills in root/<project>/.pad/N files the manifest lists, zero-filled, for seeders
// that know no pad files.
void add_pad_files(const std::string &root, const std::string &project, const std::string &kepBytes);

// Starts aria2c seeding kepPath from seedDir on a free port; returns the port or 0.
// extraArgs go to aria2c before the torrent (e.g. a tracker or an upload limit).
int start_aria2_seeder(testutil::ServerProcess &server, const std::string &seedDir, const std::string &kepPath,
                       const std::string &logPath, const std::vector<std::string> &extraArgs = {});

struct PumpResult
{
  bool finished = false;
  int hashFailed = 0;
  int peerBanned = 0;
  int resumeRejected = 0;
  std::vector<int> completedFiles;
};

// Feeds piece results to the storage, collects finished files, until the torrent is
// finished (or, with stopOnBan, a peer was banned after a failed piece), or the alert
// wait runs out: 60 s of silence.
PumpResult pump_until_finished(lt::session &session, const lt::torrent_handle &handle, LtStorageFiles &files,
                               bool stopOnBan = false);

// A session from the downloader object with everything off that reaches beyond
// loopback.
void loopback_options(KedLoader &loader);
// A downloader object whose database of installations lives in a temporary folder of
// this test process: a game another test or run left registered in the user's own would
// otherwise be copied instead of fetched.
KedLoader *new_test_loader();
} // namespace bttest
