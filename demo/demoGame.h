// What the BitTorrent demo steps share: a demo game's files, its manifest from the test
// manifest maker, a second libtorrent session seeding it on 127.0.0.1, and polling a
// project until something happens.
#pragma once
#include "updater/core/keFiles.h"
#include "updater/downloader/kedProject.h"
#include <functional>
#include <libtorrent/session.hpp>
#include <memory>
#include <string>
#include <vector>

struct DemoGameFile
{
  const char *path;
  size_t size;
  uint32_t seed; // the bytes come from a generator started at this value
};

// Writes each file under root; with mtimeBase, each file's time is mtimeBase + its seed.
bool demo_write_files(const KePath &root, const std::vector<DemoGameFile> &files, int64_t mtimeBase = 0);
// testdata/kep/kepmaker.py over root's files: project "game", 32 KiB pieces, and the
// extra arguments given (e.g. "--version", "2.0").
bool demo_make_manifest(const KePath &root, const KePath &out, const std::vector<DemoGameFile> &files,
                        const std::vector<std::string> &extra = {});
// A session on 127.0.0.1 (no DHT, LSD, UPnP or NAT-PMP) seeding the manifest's torrent
// from savePath; null when the manifest does not read.
std::unique_ptr<lt::session> demo_seeder(const KePath &kepPath, const KePath &savePath);
// Polls the project until done() holds (true) or 60 s pass (false).
bool demo_poll_until(IKestrun2DownloaderProject *project, const std::function<bool()> &done);
