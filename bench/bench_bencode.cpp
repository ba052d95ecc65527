// Reading a bencoded manifest of 100k files with its info-hash, against libtorrent's
// torrent_info built from the same buffer in the same binary. Both sides hash the raw
// info bytes; the hashes are checked equal. The sides alternate which runs first in
// each round, and the median of the per-round ratios is reported beside its goal.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "updater/core/keBencode.h"

namespace
{
constexpr int FILES = 100000;
constexpr int64_t FILE_SIZE = 1000;
constexpr int64_t PIECE_LENGTH = 4 * 1024 * 1024;
constexpr double GOAL = 1.0;

// Writes one bencoded string, the byte count, a colon and then the raw bytes, so "content" becomes
// "7:content". Since the length comes first, the piece hashes can hold zero bytes or colons and
// still go through here.
void put_string(std::string &out, const std::string &s)
{
  out += std::to_string(s.size()) + ":" + s;
}

// A multi-file torrent shaped like a game manifest: folders, long names, one length each.
const std::string &manifest()
{
  // Built on the first call and kept for the whole run, so both sides read the same bytes and
  // building them is not timed, as the benchmark calls this before its loop.
  static const std::string doc = []
  {
    // Bencode wants dictionary keys in sorted order, so the info keys must stay as files, name,
    // piece length, pieces.
    std::string info = "d5:filesl";
    for (int i = 0; i < FILES; ++i)
    {
      // One file is a dictionary with its length and a list of path parts; the "ee" below closes
      // the list, then the dictionary.
      info += "d6:lengthi" + std::to_string(FILE_SIZE) + "e4:pathl";
      put_string(info, "content");
      put_string(info, "pack" + std::to_string(i % 97));
      put_string(info, "asset_" + std::to_string(i) + ".bin");
      info += "ee";
    }
    info += "e4:name";
    put_string(info, "skyrend");
    info += "12:piece lengthi" + std::to_string(PIECE_LENGTH) + "e6:pieces";
    // Rounds up so that a partial last piece counts: 100000 files of 1000 bytes are 100000000
    // bytes, 23.8 pieces of 4194304, so 24 pieces and 480 bytes of hashes. FILE_SIZE being 64-bit
    // keeps the product from being computed as int.
    const int64_t pieces = (FILES * FILE_SIZE + PIECE_LENGTH - 1) / PIECE_LENGTH;
    std::string hashes(size_t(pieces) * 20, '\0');
    // Filler, not hashes of real data: for this manifest only the length, 20 bytes for each piece,
    // has to fit.
    for (size_t i = 0; i < hashes.size(); ++i)
      hashes[i] = char(i * 131 + 7);
    put_string(info, hashes);
    info += "e";
    return "d8:announce" + std::to_string(strlen("http://127.0.0.1:1/announce")) + ":http://127.0.0.1:1/announce4:info" + info +
           "e";
  }();
  return doc;
}

std::string hex(const uint8_t *p, size_t n)
{
  static const char H[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i)
  {
    s += H[p[i] >> 4];
    s += H[p[i] & 15];
  }
  return s;
}

// Parses and hashes in one call. An empty result means the parse failed, and `files` then keeps
// the caller's value.
std::string ours_once(const KeBytes &buf, size_t &files)
{
  KeBencode b;
  KeBytes hash;
  if (!b.parseWithInfoHash(buf, hash))
    return {};
  files = b.root.get("info").get("files").elements().size();
  return hex(hash.data(), hash.size());
}

std::string theirs_once(const std::string &buf, size_t &files)
{
  lt::error_code ec;
  // The overload taking an error code reports a bad buffer through `ec` instead of throwing, so a
  // failure comes back as an empty string, as on our side.
  lt::torrent_info ti(lt::span<char const>(buf.data(), std::ptrdiff_t(buf.size())), ec, lt::from_span);
  if (ec)
    return {};
  files = size_t(ti.num_files());
  const lt::sha1_hash h = ti.info_hashes().v1;
  return hex(reinterpret_cast<const uint8_t *>(h.data()), h.size());
}

void BM_ManifestWithInfoHashVsTorrentInfo(benchmark::State &state)
{
  const std::string &doc = manifest();
  // The copy into our byte type is made once out here, so the conversion is not charged to our
  // side.
  const KeBytes buf(doc.begin(), doc.end());
  std::vector<double> ratios;
  double ours = 0, theirs = 0;
  bool first = true;
  for (auto _ : state)
  {
    size_t ourFiles = 0, theirFiles = 0;
    std::string ourHash, theirHash;
    double a = 0, b = 0;
    auto timed = [](auto &&fn)
    {
      const auto t0 = std::chrono::steady_clock::now();
      fn();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    if (first)
    {
      a = timed([&] { ourHash = ours_once(buf, ourFiles); });
      b = timed([&] { theirHash = theirs_once(doc, theirFiles); });
    }
    else
    {
      b = timed([&] { theirHash = theirs_once(doc, theirFiles); });
      a = timed([&] { ourHash = ours_once(buf, ourFiles); });
    }
    first = !first;
    // The empty check is needed besides the comparison: if both readers failed, two empty hashes
    // would compare equal. The count is also held to FILES, so that both sides losing the same
    // entries is caught.
    if (ourHash.empty() || ourHash != theirHash || ourFiles != theirFiles || ourFiles != size_t(FILES))
    {
      state.SkipWithError("the two readers disagree");
      return;
    }
    ours += a;
    theirs += b;
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["bytes"] = double(doc.size());
  state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
  state.counters["libtorrent_ms"] = theirs * 1000 / double(state.iterations());
  // One ratio is stored per iteration, so the 21 iterations set below make index 10 the exact
  // middle of the sorted list.
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  state.counters["goal"] = GOAL;
}
BENCHMARK(BM_ManifestWithInfoHashVsTorrentInfo)->Unit(benchmark::kMillisecond)->Iterations(21);
} // namespace
