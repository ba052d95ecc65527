// The downloader against outside tools on the same work, in one binary:
// - reading a 100k-file ".kep" manifest against libtorrent's torrent_info on the same
//   bytes (info-hash and file count checked equal);
// - the fast check of 10k files against `find DIR -type f -printf '%s %T@\n'`;
// - unpacking a 256 MiB zip entry against `unzip -o -q` (outputs checked equal).
// The sides alternate which runs first in each round; the median of the per-round
// ratios is reported beside its goal.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/load_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include "bench/benchRatio.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedKep.h"
#include "updater/downloader/kedProject.h"
#include "updater/downloader/kedQuietProjectCB.h"

namespace
{
// Wall-clock time, because much of the measured work runs in child processes or is waited for by
// polling, which this thread's CPU time would miss.
double timed(const std::function<void()> &fn)
{
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs both sides `state` rounds, alternating the order; `same` checks each round. The
// median goes out as the RATIO line `name`.
void compare(benchmark::State &state, const char *name, double goal, const std::function<void()> &ours,
             const std::function<void()> &theirs, const std::function<bool()> &same)
{
  // One ratio per round, so a single disturbed round can't move the result much: 0.8, 3.0 and 1.1
  // give a median of 1.1, where their mean would be about 1.63.
  std::vector<double> ratios;
  double a = 0, b = 0;
  bool first = true;
  for (auto _ : state)
  {
    double x, y;
    if (first)
    {
      x = timed(ours);
      y = timed(theirs);
    }
    else
    {
      y = timed(theirs);
      x = timed(ours);
    }
    first = !first;
    // Runs outside both timings. A disagreement ends the benchmark without a ratio, since times
    // for different results can't be compared; the caller still gets control back and can clean
    // up.
    if (!same())
    {
      benchratio::record_mismatch(name, benchratio::AT_MOST, goal, "the two sides disagree");
      state.SkipWithError("the two sides disagree");
      return;
    }
    a += x;
    b += y;
    // Ours over theirs, so lower is better and the goal is an upper bound.
    ratios.push_back(x / y);
  }
  std::sort(ratios.begin(), ratios.end());
  // The two times are means over the rounds, so dividing them need not give the median ratio that
  // is judged.
  state.counters["ours_ms"] = a * 1000 / double(state.iterations());
  state.counters["theirs_ms"] = b * 1000 / double(state.iterations());
  // The middle element for an odd number of rounds, such as index 5 of 11 or index 2 of 5. An even
  // number would take the upper of the two middle ones.
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  state.counters["goal"] = goal;
  benchratio::record(name, ratios[ratios.size() / 2], benchratio::AT_MOST, goal);
}

std::string temp_folder()
{
  // A writable array, because mkdtemp puts the final name in place of the X's. The caller removes
  // the folder.
  char tmpl[] = "/tmp/bench_ked.XXXXXX";
  return mkdtemp(tmpl);
}

void put(std::string &out, const std::string &s)
{
  // A bencoded string is its byte count, a colon and the bytes: "content" becomes "7:content".
  out += std::to_string(s.size()) + ":" + s;
}

std::string hex(const uint8_t *p, size_t n)
{
  return ked_hex_text(p, n);
}

// ---- manifest

std::string make_manifest(int files)
{
  // A file of 1000 bytes and a pad of 15384 fill one piece of 16384, so each real file starts on a
  // piece boundary. The pad's path below spells out 15384 and has to follow if either constant
  // changes.
  constexpr int64_t SIZE = 1000, PIECE = 16384;
  std::string list = "l";
  for (int i = 0; i < files; ++i)
  {
    // Bencoded dictionaries need their keys in sorted order: length, mtime, path, sha1. In
    // "4:sha120:" the key sha1 ends before the 20, which is the length of its value.
    list += "d6:lengthi" + std::to_string(SIZE) + "e5:mtimei1600000000e4:pathl";
    put(list, "content");
    put(list, "pack" + std::to_string(i % 97));
    put(list, "asset_" + std::to_string(i) + ".bin");
    list += "e4:sha120:" + std::string(20, char('a' + i % 26)) + "e";
    // The last file gets no pad, as nothing after it needs aligning.
    if (i + 1 < files)
      list += "d4:attr1:p6:lengthi" + std::to_string(PIECE - SIZE) + "e4:pathl4:.pad5:15384ee";
  }
  list += "e";
  std::string info = "d5:files" + list + "4:name7:skyrend12:piece lengthi" + std::to_string(PIECE) + "e6:pieces";
  // One 20-byte hash per piece. The last, shorter file still takes a piece of its own, so there
  // are as many pieces as files: 100,000 files give 2,000,000 bytes here.
  put(info, std::string(size_t(files) * 20, 'p'));
  info += "e";
  // The kep dictionary lies outside info, so it doesn't affect the info-hash. In "7:pack_hdd3:mac"
  // the name is the seven bytes pack_hd, and the next d opens a dictionary.
  return "d4:info" + info +
         "3:kepd11:kep_versioni2e7:project7:skyrend4:tagsd7:pack_hdd3:macl15:content/pack1/*eee7:version3:1.0ee";
}

void BM_KepManifestVsTorrentInfo(benchmark::State &state)
{
  constexpr int FILES = 100000;
  // Built before the timed rounds, and static so that another call reuses it.
  static const std::string doc = make_manifest(FILES);
  const std::vector<uint8_t> buf(doc.begin(), doc.end());
  std::string ourHash, theirHash;
  size_t ourFiles = 0, theirFiles = 0;
  // libtorrent refuses input beyond these limits, so they are set well above what 100,000 files
  // with their pads need.
  lt::load_torrent_limits limits;
  limits.max_buffer_size = 1 << 30;
  limits.max_pieces = 1 << 24;
  limits.max_decode_tokens = 1 << 26;
  compare(
      state, "kep_manifest_read/vs_libtorrent_torrent_info", 1.5,
      [&]
      {
        // Made anew inside the timed call, like the torrent_info on the other side, so both pay
        // for building and freeing their results.
        KedKepContent c;
        parseKepManifest(buf.data(), buf.size(), c, KED_KEP_PIECES);
        ourHash = hex(c.infoHash.data(), c.infoHash.size());
        ourFiles = c.files.size();
      },
      [&]
      {
        lt::torrent_info ti(lt::span<char const>(doc.data(), std::ptrdiff_t(doc.size())), limits, lt::from_span);
        const lt::sha1_hash h = ti.info_hashes().v1;
        theirHash = hex(reinterpret_cast<const uint8_t *>(h.data()), h.size());
        // Real files only: torrent_info lists the pad entries too.
        theirFiles = 0;
        // This walk is part of libtorrent's time: 199,999 entries, 100,000 files and the 99,999
        // pads between them.
        for (lt::file_index_t i : ti.files().file_range())
          if (!ti.files().pad_file_at(i))
            theirFiles++;
      },
      [&] { return !ourHash.empty() && ourHash == theirHash && ourFiles == theirFiles && ourFiles == size_t(FILES); });
  state.counters["bytes"] = double(doc.size());
}
BENCHMARK(BM_KepManifestVsTorrentInfo)->Unit(benchmark::kMillisecond)->Iterations(11);

// ---- fast check

class DoneCB : public KedQuietProjectCB
{
public:
  // A count rather than a flag, so a waiter can tell the end of this check from that of an earlier
  // one. Atomic, so it can be polled while callbacks come from another thread.
  std::atomic<int> done{0};
  std::atomic<bool> sound{false};
  void onCheckFailed(IKestrun2Strings *) override
  {
    // Set before the count goes up: whoever sees the new count also sees this result.
    sound = false;
    done++;
  }
  void onCheckDone() override
  {
    sound = true;
    done++;
  }
  void onError(int) override { done++; }
};

int count_lines(const std::string &cmd)
{
  FILE *p = popen(cmd.c_str(), "r");
  int n = 0;
  char line[4096];
  // Reads to the end of the output, so the timing covers the command's full run. A line of 4096
  // characters or more would count more than once; the paths listed here are far shorter.
  while (fgets(line, sizeof line, p))
    n++;
  pclose(p);
  return n;
}

void BM_FastCheckVsFind(benchmark::State &state)
{
  constexpr int FILES = 10000;
  const std::string root = temp_folder();
  // The manifest sits beside the game files' folders, which `find` lists alone.
  const std::string game = root + "/m";
  mkdir(game.c_str(), 0755);
  for (int i = 0; i < 100; i++)
    mkdir((game + "/d" + std::to_string(i)).c_str(), 0755);
  std::string list = "l";
  for (int i = 0; i < FILES; ++i)
  {
    std::string rel = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    // Size and time match the manifest entry, but its sha1 is only twenty 's' characters. The
    // check can succeed only by going by size and time, without comparing content hashes.
    ke_write_text_file(KePath(game + "/" + rel), "x");
    ke_set_file_mtime(KePath(game + "/" + rel), 1600000000);
    list += "d6:lengthi1e5:mtimei1600000000e4:pathl";
    put(list, "d" + std::to_string(i % 100));
    put(list, "f" + std::to_string(i));
    list += "e4:sha120:" + std::string(20, 's') + "e";
  }
  list += "e";
  const std::string kep = "d4:infod5:files" + list + "4:name1:g12:piece lengthi16384ee3:kepd11:kep_versioni2eee";
  ke_write_text_file(KePath(game + "/game.kep"), kep);
  // Declared before the project, so it is destroyed after it and outlives its use there.
  DoneCB cb;
  KedProject project(nullptr, "game", game.c_str(), &cb);
  int found = 0;
  compare(
      state, "fast_check_10k_files/vs_find", 2.0,
      [&]
      {
        // Read before the check starts; read afterwards, it could already include a quick check's
        // end, and the loop below would wait forever. The polling can add about 200 microseconds
        // to our time.
        int before = cb.done;
        project.checkFast();
        while (cb.done == before)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      },
      [&] { found = count_lines("find " + game + "/d* -type f -printf '%s %T@\\n'"); },
      [&] { return cb.sound && found == FILES; });
  std::string cmd = "rm -rf " + root;
  if (system(cmd.c_str()) != 0)
    fprintf(stderr, "couldn't remove %s\n", root.c_str());
}
BENCHMARK(BM_FastCheckVsFind)->Unit(benchmark::kMillisecond)->Iterations(11);

// ---- zip entry

void BM_UnpackZipEntryVsUnzip(benchmark::State &state)
{
  const std::string root = temp_folder();
  const std::string zipPath = root + "/big.zip";
  {
    // 256 MiB of compressible, non-repeating text.
    zip_t *z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    static std::string data;
    data.reserve(size_t(256) << 20);
    uint32_t x = 1;
    while (data.size() < (size_t(256) << 20))
    {
      x = x * 1103515245u + 12345u;
      data += "line " + std::to_string(x % 100000) + " of the game data\n";
    }
    // The last line may run past the end; this cuts the entry to exactly 256 MiB.
    data.resize(size_t(256) << 20);
    // The final 0 leaves the buffer with the caller. libzip reads it only when zip_close writes
    // the archive, so the string must stay alive and unchanged until then.
    zip_source_t *src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(z, "big.bin", src, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 1);
    zip_close(z);
    // Swapping with an empty string frees the memory, which clear() would keep; being static, the
    // string would otherwise hold 256 MiB through the timed rounds.
    std::string().swap(data);
  }
  const std::string ourOut = root + "/ours/big.bin", theirDir = root + "/theirs";
  compare(
      state, "unpack_256MiB_zip_entry/vs_unzip", 1.2,
      [&]
      {
        // Each side starts without its old output, so neither overwrites an existing file. In the
        // first round there is nothing to remove and the failure is ignored.
        unlink(ourOut.c_str());
        // Opening the archive and finding the entry count towards our time, as they do within
        // unzip's. Entry 0 is the only one.
        zip_t *z = zip_open(zipPath.c_str(), ZIP_RDONLY, nullptr);
        zip_stat_t st;
        zip_stat_index(z, 0, 0, &st);
        zip_file_t *f = zip_fopen_index(z, 0, 0);
        ked_unpack_zip_entry(f, KePath(root), KePath(ourOut), int64_t(st.size), int64_t(st.mtime), false, false, nullptr);
        zip_fclose(f);
        // Closes the archive without writing anything back, after the entry's handle is closed.
        zip_discard(z);
      },
      [&]
      {
        unlink((theirDir + "/big.bin").c_str());
        std::string cmd = "unzip -o -q " + zipPath + " -d " + theirDir;
        if (system(cmd.c_str()) != 0)
          fprintf(stderr, "unzip failed\n");
      },
      [&] { return ked_sha1_file(KePath(ourOut)) == ked_sha1_file(KePath(theirDir + "/big.bin")); });
  std::string cmd = "rm -rf " + root;
  if (system(cmd.c_str()) != 0)
    fprintf(stderr, "couldn't remove %s\n", root.c_str());
}
BENCHMARK(BM_UnpackZipEntryVsUnzip)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace
