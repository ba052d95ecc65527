/*
 * Makes small reproducible games for the demo steps and serves them from a local torrent session.
 * File contents come from a seeded generator, an external Python tool turns the folder into a
 * manifest, and the seeding session is built from that manifest, so files must be written first
 * and the manifest made second. Failures come back as false or a null pointer. A separate helper
 * drives a downloader project until a condition holds or a minute has passed.
 */
#include "demo/demoGame.h"
#include <chrono>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace
{
const char *const PYTHON = "/usr/bin/python3";
}

bool demo_write_files(const KePath &root, const std::vector<DemoGameFile> &files, int64_t mtimeBase)
{
  for (const DemoGameFile &f : files)
  {
    // A linear congruential generator modulo 2^32, from which the top byte is taken because the
    // low bits repeat after short periods. Seed 1 gives 1103527590, or 0x41C67EA6, so the first
    // byte is 0x41. Equal seeds give equal files.
    uint32_t x = f.seed;
    std::vector<uint8_t> bytes(f.size);
    for (uint8_t &b : bytes)
      b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    KePath path(root, f.path);
    if (!ke_create_folders(path.parent()) || !ke_write_file(path, bytes))
      return false;
    // A base of 0 leaves the file times alone; otherwise the seed is added, so files with
    // different seeds also get different times.
    if (mtimeBase && !ke_set_file_mtime(path, mtimeBase + f.seed))
      return false;
  }
  return true;
}

bool demo_make_manifest(const KePath &root, const KePath &out, const std::vector<DemoGameFile> &files,
                        const std::vector<std::string> &extra)
{
  std::string tool = std::string(ORVAN_SOURCE_DIR) + "/testdata/kep/kepmaker.py";
  std::vector<std::string> args = {PYTHON,           tool,    "--root",    root.str(), "--out", out.str(),
                                   "--piece-length", "32768", "--project", "game"};
  // Extra options go between the fixed ones and the file names, which come last.
  args.insert(args.end(), extra.begin(), extra.end());
  for (const DemoGameFile &f : files)
    args.push_back(f.path);
  // The pointers are collected only once args is complete, since a later push_back could move the
  // strings and leave them dangling.
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, PYTHON, nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<lt::session> demo_seeder(const KePath &kepPath, const KePath &savePath)
{
  std::vector<uint8_t> kepBytes;
  if (!ke_read_file(kepPath, kepBytes))
    return nullptr;
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(reinterpret_cast<const char *>(kepBytes.data()), int(kepBytes.size()), ec);
  if (ec)
    return nullptr;
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  for (auto s : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd, lt::settings_pack::enable_upnp,
                 lt::settings_pack::enable_natpmp})
    pack.set_bool(s, false);
  // An empty mask keeps alerts from being posted, so the caller need not drain this session.
  pack.set_int(lt::settings_pack::alert_mask, 0);
  auto seeder = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
  lt::add_torrent_params seed;
  seed.ti = info;
  seed.save_path = savePath.str();
  // Seed mode takes the files under savePath as complete and skips the full check on adding, so
  // they must already match the manifest.
  seed.flags |= lt::torrent_flags::seed_mode;
  seeder->add_torrent(seed);
  return seeder;
}

// Each round polls until the project has nothing more to report, then tests the condition, then
// sleeps 20 ms. The deadline is checked only between rounds, and the steady clock keeps it
// independent of changes to the system time.
bool demo_poll_until(IKestrun2DownloaderProject *project, const std::function<bool()> &done)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until)
  {
    while (project->poll())
    {
    }
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
