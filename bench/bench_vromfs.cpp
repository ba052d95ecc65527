// Packed images against the bare libraries on the same bytes: loading a ~64 MB zstd
// image (read, unscramble, decompress, digest) against reading the file, ZSTD_decompress
// and OpenSSL's MD5 (goal: within 1.15x), and the per-file signature check against one
// EVP_DigestVerify over the same signed stream laid end to end (goal: within 1.3x).
// Every iteration runs both sides, alternating which goes first; the median of the
// per-iteration ratios is reported beside its goal.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/ioSys/vromfsSignature.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
using Clock = std::chrono::steady_clock;
constexpr size_t IMAGE_BODY = 64 << 20;
// 64 MiB of 256 KiB files makes 256 files in the zstd image.
constexpr size_t FILE_SIZE = 256 << 10;
constexpr size_t SIGNED_FILE_SIZE = 16 << 10;
// With 16 KiB per file the signed image carries 32 MiB of file data, split into many small pieces
// for the per-file check.
constexpr size_t SIGNED_FILES = 2048;
constexpr double LOAD_GOAL = 1.15;
constexpr double CHECK_GOAL = 1.3;

double seconds_since(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes four bytes in the machine's own byte order; memcpy allows any alignment. The string must
// already reach to at + 4, as nothing is grown here.
void put32(std::string &s, size_t at, uint32_t v)
{
  memcpy(&s[at], &v, 4);
}

// Compressible text: words with numbers, a few bytes of entropy per word.
std::string sample_text(size_t size, uint32_t seed)
{
  static const char *const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  std::string out;
  // The loop can overshoot by at most 12 bytes, as one pass adds up to 7 letters, a separator and
  // 5 digits. The spare 32 bytes therefore avoid a reallocation, and the resize at the end cuts
  // the excess.
  out.reserve(size + 32);
  uint32_t x = seed;
  while (out.size() < size)
  {
    // A xorshift step, which stays at zero for ever if x is zero, so seed must not be 0.
    // make_body() passes i * 7919 + 1.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out += words[x % 8];
    out += (x >> 8) % 7 ? ' ' : '\n';
    if ((x >> 4) % 5 == 0)
      out += std::to_string(x % 100000);
  }
  out.resize(size);
  return out;
}

// A stored body of `count` files of `size` bytes each, with the 48-byte directory.
std::string make_body(size_t count, size_t size)
{
  // The layout is the 48-byte directory, 8 bytes per name entry, 16 bytes per data entry, the name
  // texts, then the files. For 256 files the entries start at 48 and 2096 and the texts at 6192.
  size_t namesAt = 48, dataAt = namesAt + 8 * count, at = dataAt + 16 * count;
  std::vector<size_t> nameOffsets;
  std::string names;
  for (size_t i = 0; i < count; i++)
  {
    char name[32];
    // The padded number keeps all names 19 characters long, and their byte order equals the order
    // of the index.
    snprintf(name, sizeof(name), "data/file%06zu.bin", i);
    nameOffsets.push_back(at + names.size());
    names += name;
    names += '\0';
  }
  size_t dirEnd = at + names.size();
  // Rounds up to a multiple of 16. With 256 files the names end at 6192 + 256 * 20 = 11312, which
  // is already a multiple and stays as it is.
  size_t filesAt = (dirEnd + 15) & ~size_t(15);
  // Starts out zeroed, so the directory fields and the parts of the entries that are not written
  // below read as zero.
  std::string body(filesAt + count * size, '\0');
  put32(body, 0, uint32_t(namesAt));
  put32(body, 4, uint32_t(count));
  put32(body, 16, uint32_t(dataAt));
  put32(body, 20, uint32_t(count));
  put32(body, 32, uint32_t(dirEnd));
  memcpy(&body[at], names.data(), names.size());
  for (size_t i = 0; i < count; i++)
  {
    // All offsets count from the start of the body. The file data lies without gaps in index
    // order, which signed_image() relies on when it copies all files as one range.
    put32(body, namesAt + 8 * i, uint32_t(nameOffsets[i]));
    put32(body, dataAt + 16 * i, uint32_t(filesAt + i * size));
    put32(body, dataAt + 16 * i + 4, uint32_t(size));
    std::string text = sample_text(size, uint32_t(i * 7919 + 1));
    memcpy(&body[filesAt + i * size], text.data(), size);
  }
  return body;
}

void evp_md5(const void *data, size_t size, unsigned char out[16])
{
  unsigned int len = 16;
  EVP_Digest(data, size, out, &len, EVP_md5(), nullptr);
}

std::string header(uint32_t unpacked, uint32_t word, bool extended)
{
  // The explicit length 4 is needed because the literal begins with zero bytes and would otherwise
  // give an empty string. The header comes to 4 + 4 + 8 = 16 bytes.
  std::string h = std::string(extended ? "VRFx" : "VRFs") + std::string("\0\0PC", 4) + std::string(8, '\0');
  put32(h, 8, unpacked);
  put32(h, 12, word);
  return h;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  // The list is empty when the first iteration already failed; 0 is returned then.
  return v.empty() ? 0 : v[v.size() / 2];
}

// ours and bare are sums of seconds over all iterations and become milliseconds per iteration
// here. The library's own time column covers both sides together, so only these counters tell them
// apart.
void report(benchmark::State &state, const std::vector<double> &ratios, double goal, size_t bytes, double ours, double bare)
{
  state.counters["ours_ms"] = benchmark::Counter(ours * 1000 / double(state.iterations()));
  state.counters["ref_ms"] = benchmark::Counter(bare * 1000 / double(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(median(ratios));
  state.counters["goal"] = benchmark::Counter(goal);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

struct ZstdImage
{
  std::string path;
  std::string body;
};

// Built once, on the first call. The benchmark makes that call before its loop, so generating and
// compressing the data is not timed.
const ZstdImage &zstd_image()
{
  static const ZstdImage image = []
  {
    ZstdImage img;
    img.body = make_body(IMAGE_BODY / FILE_SIZE, FILE_SIZE);
    std::string packed(ZSTD_compressBound(img.body.size()), '\0');
    // The buffer was sized for the worst case; this cuts it to what the compressor really wrote,
    // and that length goes into the header.
    packed.resize(ZSTD_compress(packed.data(), packed.size(), img.body.data(), img.body.size(), 3));
    // Works in place on the compressed bytes. bare_load() applies the same function once more to
    // get them back.
    vromfs_scramble_body(reinterpret_cast<uint8_t *>(packed.data()), uint32_t(packed.size()));
    unsigned char digest[16];
    // The digest covers the unpacked body, so a reader can check it only after decompressing.
    evp_md5(img.body.data(), img.body.size(), digest);
    // The file is the 16-byte header, the packed body and the 16-byte digest. The header's last
    // word combines the packed size with the zstd flag.
    std::string dump = header(uint32_t(img.body.size()), uint32_t(packed.size()) | VROMFS_PACKED_ZSTD, false) + packed +
                       std::string(reinterpret_cast<char *>(digest), 16);
    // The process id keeps benchmarks that run at the same time from writing to each other's file.
    img.path = "/tmp/bench_vromfs." + std::to_string(getpid()) + ".bin";
    FILE *f = fopen(img.path.c_str(), "wb");
    fwrite(dump.data(), 1, dump.size(), f);
    fclose(f);
    return img;
  }();
  return image;
}

// The reference: the same file read whole, unscrambled, decompressed and digested.
bool bare_load(const std::string &path, std::unique_ptr<char[]> &out, unsigned char digest[16])
{
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  std::vector<char> file(static_cast<size_t>(size));
  size_t got = fread(file.data(), 1, file.size(), f);
  fclose(f);
  uint32_t unpacked, word;
  memcpy(&unpacked, &file[8], 4);
  memcpy(&word, &file[12], 4);
  // Removes the flag bits that share the word with the size.
  uint32_t packed = word & VROMFS_PACKED_SIZE_MASK;
  if (got != file.size() || 16 + packed + 16 > file.size())
    return false;
  vromfs_scramble_body(reinterpret_cast<uint8_t *>(&file[16]), packed);
  // A fresh buffer, as the loader allocates a fresh image.
  out.reset(new char[unpacked]);
  // On failure ZSTD_decompress returns an error code, which is a very large size_t, so the one
  // comparison catches errors as well as a wrong length.
  size_t n = ZSTD_decompress(out.get(), unpacked, &file[16], packed);
  if (n != unpacked)
    return false;
  evp_md5(out.get(), unpacked, digest);
  return memcmp(digest, &file[16 + packed], 16) == 0;
}

void BM_LoadZstdImage_vs_ZstdDecompressAndEvpMd5(benchmark::State &state)
{
  const ZstdImage &image = zstd_image();
  // Lives outside the loop because the bytes are compared after both sides have been timed.
  std::unique_ptr<char[]> ref;
  unsigned char digest[16];
  std::vector<double> ratios;
  double oursTotal = 0, bareTotal = 0;
  bool first = true;
  for (auto _ : state)
  {
    double ours = 0, bare = 0;
    VromfsImage *img = nullptr;
    bool bareOk = false;
    for (int side = 0; side < 2; side++)
    {
      auto t0 = Clock::now();
      // With first true, side 0 is the loader; with first false, side 0 gives false and the bare
      // path runs, and side 1 gives true. Both sides thus run exactly once, in either order.
      if ((side == 0) == first)
        img = load_vromfs_dump(image.path.c_str(), default_heap()), ours = seconds_since(t0);
      else
        bareOk = bare_load(image.path, ref, digest), bare = seconds_since(t0);
    }
    first = !first;
    // The directory became addresses; the files' bytes must agree.
    size_t filesAt = img ? size_t(img->dir.spans[0].data - img->body()) : 0;
    // Only the bytes from the first file onwards are compared, since the loader rewrites the
    // directory before them.
    if (!img || !bareOk || memcmp(img->body() + filesAt, ref.get() + filesAt, image.body.size() - filesAt) != 0)
    {
      state.SkipWithError("the two sides disagree");
      default_heap()->free(img);
      break;
    }
    default_heap()->free(img);
    ratios.push_back(ours / bare);
    oursTotal += ours;
    bareTotal += bare;
  }
  unlink(image.path.c_str());
  report(state, ratios, LOAD_GOAL, IMAGE_BODY, oursTotal, bareTotal);
}
// The fixed count spares the library its trial runs to find one. The function must run only once
// per process, because it unlinks the image file at its end while zstd_image() builds it a single
// time.
BENCHMARK(BM_LoadZstdImage_vs_ZstdDecompressAndEvpMd5)->Unit(benchmark::kMillisecond)->Iterations(15);

// A checker that verifies with EVP as the bytes arrive.
class EvpChecker final : public IVromfsSignatureChecker
{
public:
  explicit EvpChecker(EVP_PKEY *key) : ctx(EVP_MD_CTX_new()) { EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key); }
  ~EvpChecker() override { EVP_MD_CTX_free(ctx); }
  // Copying is ruled out because two objects would free the same context.
  EvpChecker(const EvpChecker &) = delete;
  EvpChecker &operator=(const EvpChecker &) = delete;
  // OpenSSL reports success as 1 and failure as 0 or a negative number, so the result is compared
  // with 1; a plain conversion to bool would take a negative result for success.
  bool append(const void *data, uint32_t size) override { return EVP_DigestVerifyUpdate(ctx, data, size) == 1; }
  bool check(const void *sig, uint32_t size) override
  {
    return EVP_DigestVerifyFinal(ctx, static_cast<const unsigned char *>(sig), size) == 1;
  }
  bool allowUnsigned() override { return false; }

private:
  EVP_MD_CTX *ctx;
};

struct SignedImage
{
  // The benchmark passes bare pointers into these strings, so they must stay unchanged while it
  // runs; the static object in signed_image() gives them that lifetime.
  std::string body, header, ext, stream, signature;
  EVP_PKEY *key = nullptr;
};

const SignedImage &signed_image()
{
  static const SignedImage image = []
  {
    SignedImage s;
    s.body = make_body(SIGNED_FILES, SIGNED_FILE_SIZE);
    s.header = header(uint32_t(s.body.size()), VROMFS_SIGNED_UNPACKED, true);
    s.ext = std::string(8, '\0');
    s.ext[0] = 8;
    s.ext[2] = char(VROMFS_EXT_SIGNED_PER_FILE);
    // The signed stream: every file's bytes, then every name with its zero.
    uint32_t filesAt, namesAt = 48;
    // Reads the offset of the first file from the first data entry, at 48 + 8 * 2048 = 16432.
    memcpy(&filesAt, &s.body[48 + 8 * SIGNED_FILES], 4);
    s.stream = s.body.substr(filesAt, SIGNED_FILES * SIGNED_FILE_SIZE);
    for (size_t i = 0; i < SIGNED_FILES; i++)
    {
      uint32_t at;
      memcpy(&at, &s.body[namesAt + 8 * i], 4);
      // The constructor stops at the name's zero, so the zero is added again by hand; it is part
      // of what is signed.
      s.stream += std::string(&s.body[at]) + '\0';
    }
    s.key = EVP_RSA_gen(2048);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t sigLen = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, s.key);
    // Called with no buffer, this only asks for the space needed. The second call writes the
    // signature and sets sigLen to the real length, to which the string is then cut.
    EVP_DigestSign(ctx, nullptr, &sigLen, reinterpret_cast<const unsigned char *>(s.stream.data()), s.stream.size());
    s.signature.resize(sigLen);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(s.signature.data()), &sigLen,
                   reinterpret_cast<const unsigned char *>(s.stream.data()), s.stream.size());
    s.signature.resize(sigLen);
    EVP_MD_CTX_free(ctx);
    return s;
  }();
  return image;
}

// Creates and frees its own context for every call, so the setup of the verification counts here
// as it does for EvpChecker.
bool bare_verify(const SignedImage &s)
{
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, s.key);
  bool ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(s.signature.data()), s.signature.size(),
                             reinterpret_cast<const unsigned char *>(s.stream.data()), s.stream.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

void BM_PerFileCheck_vs_EvpDigestVerify(benchmark::State &state)
{
  const SignedImage &s = signed_image();
  VromfsDumpParts parts;
  parts.header = reinterpret_cast<const uint8_t *>(s.header.data());
  parts.ext = reinterpret_cast<const uint8_t *>(s.ext.data());
  parts.extSize = uint32_t(s.ext.size());
  parts.body = reinterpret_cast<const uint8_t *>(s.body.data());
  parts.bodySize = uint32_t(s.body.size());
  parts.signature = reinterpret_cast<const uint8_t *>(s.signature.data());
  parts.signatureSize = uint32_t(s.signature.size());
  std::vector<double> ratios;
  double oursTotal = 0, bareTotal = 0;
  bool first = true;
  for (auto _ : state)
  {
    double ours = 0, bare = 0;
    bool oursOk = false, bareOk = false;
    for (int side = 0; side < 2; side++)
    {
      auto t0 = Clock::now();
      if ((side == 0) == first)
      {
        // A checker is good for one signature, as check() finalises its context, so every
        // iteration makes a new one within the timed part.
        EvpChecker checker(s.key);
        oursOk = check_vromfs_signature(&checker, parts, nullptr);
        ours = seconds_since(t0);
      }
      else
        bareOk = bare_verify(s), bare = seconds_since(t0);
    }
    first = !first;
    // Both sides must accept the signature; a refusal could end early and would make the ratio
    // meaningless.
    if (!oursOk || !bareOk)
    {
      state.SkipWithError("a side refused the signature");
      break;
    }
    ratios.push_back(ours / bare);
    oursTotal += ours;
    bareTotal += bare;
  }
  report(state, ratios, CHECK_GOAL, s.stream.size(), oursTotal, bareTotal);
}
// An odd count, so the reported median is the ratio of one real iteration, at index 10 of the
// sorted list.
BENCHMARK(BM_PerFileCheck_vs_EvpDigestVerify)->Unit(benchmark::kMillisecond)->Iterations(21);
} // namespace
