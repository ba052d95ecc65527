// The download's own piece check over 1 GiB of game files against `sha1sum` reading and
// hashing the same bytes. Piece hashes come from libtorrent's torrent maker, the whole
// file's digest from Python's hashlib: our side must find every piece good, sha1sum
// must print Python's digest. Sides alternate which runs first; the median ratio of
// our time to sha1sum's is printed beside the goal (at least 0.9 of its throughput).
// PIECE_BENCH_MIB sets the size.
#include "bench/benchRatio.h"
#include "updater/core/keFiles.h"
#include "updater/downloader/bt/kedPieceChecker.h"
#include <algorithm>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{
const int kRounds = 5;
const int kPieceLength = 1 << 20;
// At least 0.9 of sha1sum's throughput: our time at most 1/0.9 of its time.
const double kGoal = 1.0 / 0.9;

// Standard output of a program, or "" when it failed.
std::string output_of(std::vector<std::string> args)
{
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0)
    return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = -1;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (started && (n = read(pipeFds[0], buf, sizeof(buf))) > 0)
    out.append(buf, size_t(n));
  close(pipeFds[0]);
  int status = 0;
  if (!started || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "";
  return out;
}

bool write_content(const std::string &path, int64_t size)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 0x2545f4914f6cdd1dull;
  bool ok = true;
  for (int64_t done = 0; ok && done < size; done += int64_t(block.size() * 8))
  {
    for (uint64_t &v : block)
    {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v = x;
    }
    const size_t n = size_t(std::min<int64_t>(size - done, int64_t(block.size() * 8)));
    ok = fwrite(block.data(), 1, n, f) == n;
  }
  return fclose(f) == 0 && ok;
}
} // namespace

int main()
{
  const int64_t mib = getenv("PIECE_BENCH_MIB") ? atoll(getenv("PIECE_BENCH_MIB")) : 1024;
  char tmpl[] = "/tmp/orvan_piece_bench_XXXXXX";
  if (!mkdtemp(tmpl))
    return 1;
  const std::string dir = tmpl;
  const std::string game = dir + "/game";
  const std::string file = game + "/content.bin";
  // not a whole number of pieces: the short last piece is checked too
  const int64_t size = mib * 1048576 - 12345;
  int rc = 1;
  std::shared_ptr<lt::torrent_info> info;
  std::string expected;
  if (ke_create_folders(KePath(game)) && write_content(file, size))
  {
    lt::file_storage fs;
    lt::add_files(fs, game);
    lt::create_torrent maker(fs, kPieceLength, lt::create_torrent::v1_only);
    lt::error_code ec;
    lt::set_piece_hashes(maker, dir, ec);
    std::vector<char> bytes;
    if (!ec)
    {
      lt::bencode(std::back_inserter(bytes), maker.generate());
      info = std::make_shared<lt::torrent_info>(bytes.data(), int(bytes.size()), ec);
    }
    expected = output_of({"/usr/bin/python3", "-c",
                          "import hashlib,sys\nh=hashlib.sha1()\nf=open(sys.argv[1],'rb')\n"
                          "for b in iter(lambda: f.read(1<<20), b''): h.update(b)\nprint(h.hexdigest())",
                          file})
                   .substr(0, 40);
    if (ec)
      info.reset();
  }
  if (info && expected.size() == 40)
  {
    benchratio::Samples samples;
    bool agree = true;
    for (int round = 0; round < kRounds && agree; ++round)
    {
      int good = 0;
      std::string digest;
      auto ours = [&]
      {
        KedPieceChecker checker(*info, KePath(game), KePath());
        good = 0;
        for (int p = 0; p < info->num_pieces(); ++p)
          good += checker.checkPiece(p) ? 1 : 0;
      };
      auto theirs = [&] { digest = output_of({"sha1sum", file}).substr(0, 40); };
      double tOurs, tTheirs;
      if (round % 2 == 0)
      {
        tOurs = benchratio::time_once(ours);
        tTheirs = benchratio::time_once(theirs);
      }
      else
      {
        tTheirs = benchratio::time_once(theirs);
        tOurs = benchratio::time_once(ours);
      }
      if (good != info->num_pieces() || digest != expected)
      {
        benchratio::record_mismatch("piece_checker_vs_sha1sum", benchratio::AT_MOST, kGoal,
                                    std::to_string(good) + " of " + std::to_string(info->num_pieces()) +
                                        " pieces good; sha1sum " + digest + ", hashlib " + expected);
        agree = false;
        break;
      }
      printf("round %d: piece checker %.3f s, sha1sum %.3f s (%lld MiB)\n", round, tOurs, tTheirs, (long long)mib);
      samples.add(tOurs, tTheirs);
    }
    if (agree)
      benchratio::record("piece_checker_vs_sha1sum", samples, benchratio::AT_MOST, kGoal);
    rc = agree ? 0 : 1;
  }
  else
    fprintf(stderr, "could not set up the game file and its torrent in %s\n", dir.c_str());
  output_of({"rm", "-rf", dir});
  return rc;
}
