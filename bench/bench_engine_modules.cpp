// The engine service modules from compiled scripts against outside tools doing the same
// work, in one run, results checked equal first, sides interleaved, the median ratio of our
// time to theirs printed beside its goal:
// - hash.file_sha256 of a 256 MB file against coreutils' sha256sum (goal: at least 0.9x
//   its throughput, so our time at most 1/0.9 of its time);
// - base64.encodeString and base64.decodeString of 64 MB against Python's base64 module
//   (no slower), each way on its own;
// - kepfile_parse.getStr on a 20 MB manifest against libtorrent.bdecode of the file plus
//   the lookup in Python (within 1.5x). Both sides read the file each time.
#include "bench/benchRatio.h"
#include "bench/scriptVsPython.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindBase64.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindHash.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindKepfile.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/vm/svmApi.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{
using scriptvspython::write_temp;

constexpr int ROUNDS = 5;
constexpr size_t HASH_BYTES = size_t(256) << 20;
constexpr size_t BASE64_BYTES = size_t(64) << 20;
constexpr size_t MANIFEST_BYTES = size_t(20) << 20;
constexpr double HASH_GOAL = 1.0 / 0.9;
constexpr double BASE64_GOAL = 1.0;
constexpr double MANIFEST_GOAL = 1.5;

// Bytes from a fixed generator, never zero (the text codecs stop at a zero byte).
std::string make_bytes(size_t n, uint32_t seed)
{
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char &c : s)
  {
    x = x * 1103515245u + 12345u;
    c = char(1 + (x >> 24) % 255);
  }
  return s;
}

bool write_file(const std::string &path, const std::string &bytes)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// A manifest of about 20 MB: a long file list, then the "kep" dictionary the lookup reads.
std::string make_manifest()
{
  // libtorrent's decoder refuses more than 2 million items: a real manifest's mix of a
  // large piece-hash string and file entries with digests stays well below that.
  const std::string pieces = make_bytes(size_t(4) << 20, 3);
  std::string s = "d4:infod5:filesl";
  for (int i = 0; s.size() < MANIFEST_BYTES - pieces.size(); i++)
  {
    std::string name = "content/pack" + std::to_string(i % 97) + "/models/file_" + std::to_string(i) + ".bin";
    s += "d6:lengthi" + std::to_string(1000003LL * i % 90000000) + "e4:pathl" + std::to_string(name.size()) + ":" + name +
         "e6:sha25664:" + std::string(64, char('a' + i % 26)) + "e";
  }
  s += "e4:name4:game12:piece lengthi32768e6:pieces" + std::to_string(pieces.size()) + ":" + pieces +
       "e3:kepd7:project4:game7:version10:1.2.3.4567ee";
  return s;
}

// The value from the root table's slot, pushed.
void push_module(SDVM *vm, SdModules *modules, const char *slot, const char *module)
{
  svm_push_string(vm, slot, -1);
  modules->findNativeModule(module)->push();
  svm_create_slot(vm, -3, false);
}

// Compiles `source` against the root table; the closure is left on the top.
bool compile(SDVM *vm, const char *source, tagSDObject *root)
{
  return svm_compile_source(vm, source, int64_t(strlen(source)), "bench.mrl", false, root) == 0;
}

// Calls the closure at `index` with the root table; the text it returned and its time.
bool run_script(SDVM *vm, int64_t index, std::string &out, double &seconds)
{
  svm_push_copy(vm, index);
  svm_push_root_table(vm);
  bool ok = false;
  seconds = benchratio::time_once([&] { ok = svm_call_closure(vm, 1, true, false) == 0; });
  if (!ok)
  {
    svm_pop(vm, 1);
    return false;
  }
  const char *text = nullptr;
  int64_t length = 0;
  ok = svm_get_string_with_length(vm, -1, &text, &length) == 0;
  out = ok ? std::string(text, size_t(length)) : std::string();
  svm_pop(vm, 2);
  return ok;
}

// Runs a shell command; its first line and the seconds it took (process start included).
bool run_command(const std::string &command, std::string &line, double &seconds)
{
  FILE *p = nullptr;
  char buffer[4096] = {};
  seconds = benchratio::time_once(
      [&]
      {
        p = popen(command.c_str(), "r");
        if (p && !fgets(buffer, sizeof(buffer), p))
          buffer[0] = '\0';
      });
  if (!p)
    return false;
  bool ok = pclose(p) == 0;
  line = buffer;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return ok;
}

// One round of either side; `oursFirst` alternates the order.
template <typename Ours, typename Theirs> void interleave(int round, Ours &&ours, Theirs &&theirs)
{
  if (round % 2)
  {
    theirs();
    ours();
  }
  else
  {
    ours();
    theirs();
  }
}

void bench_file_sha256(SDVM *vm, tagSDObject *root, const std::string &path)
{
  const char *name = "hash_file_sha256_256mb_vs_sha256sum";
  if (!compile(vm, "return hash.file_sha256(hashPath)", root))
    return benchratio::record_mismatch(name, benchratio::AT_MOST, HASH_GOAL, "compile failed");
  benchratio::Samples samples;
  for (int round = 0; round < ROUNDS; round++)
  {
    std::string ours, theirs;
    double a = 0, b = 0;
    bool okOurs = false, okTheirs = false;
    interleave(
        round, [&] { okOurs = run_script(vm, -1, ours, a); }, [&] { okTheirs = run_command("sha256sum " + path, theirs, b); });
    theirs = theirs.substr(0, theirs.find(' '));
    if (!okOurs || !okTheirs || ours != theirs || ours.size() != 64)
    {
      svm_pop(vm, 1);
      return benchratio::record_mismatch(name, benchratio::AT_MOST, HASH_GOAL, ours + " / " + theirs);
    }
    samples.add(a, b);
  }
  svm_pop(vm, 1);
  benchratio::record(name, samples, benchratio::AT_MOST, HASH_GOAL);
  printf("%s: ours/reference time = %.3f (goal <= %.3f, 0.9x throughput)\n", name, samples.median(), HASH_GOAL);
}

// Python encodes and decodes the file's bytes; it prints the seconds of each way and the
// SHA-256 of its encoded text and of its decoded bytes.
const char BASE64_PYTHON[] = "import base64, hashlib, sys, time\n"
                             "data = open(sys.argv[1], 'rb').read()\n"
                             "t0 = time.perf_counter()\n"
                             "e = base64.b64encode(data)\n"
                             "t1 = time.perf_counter()\n"
                             "d = base64.b64decode(e)\n"
                             "t2 = time.perf_counter()\n"
                             "print(t1 - t0, t2 - t1, hashlib.sha256(e).hexdigest(), hashlib.sha256(d).hexdigest())\n";

void bench_base64(SDVM *vm, tagSDObject *root, const std::string &dataPath, const std::string &data)
{
  const char *encodeName = "base64_encode_64mb_vs_python_base64";
  const char *decodeName = "base64_decode_64mb_vs_python_base64";
  const std::string py = write_temp("bench_engine_modules_b64", BASE64_PYTHON, ".py");
  if (!compile(vm, "return b64.encodeString(b64Data)", root))
    return benchratio::record_mismatch(encodeName, benchratio::AT_MOST, BASE64_GOAL, "compile failed");
  if (!compile(vm, "return b64.decodeString(b64Text)", root))
  {
    svm_pop(vm, 1);
    return benchratio::record_mismatch(decodeName, benchratio::AT_MOST, BASE64_GOAL, "compile failed");
  }
  // Stack: encode closure (-2), decode closure (-1).
  benchratio::Samples encodeSamples, decodeSamples;
  bool mismatch = false;
  for (int round = 0; round < ROUNDS && !mismatch; round++)
  {
    std::string encoded, decoded, line;
    double encodeSeconds = 0, decodeSeconds = 0, pythonSeconds = 0;
    bool okOurs = false, okTheirs = false;
    interleave(
        round,
        [&]
        {
          okOurs = run_script(vm, -2, encoded, encodeSeconds);
          okOurs = run_script(vm, -1, decoded, decodeSeconds) && okOurs;
        },
        [&] { okTheirs = run_command("/usr/bin/python3 " + py + " " + dataPath, line, pythonSeconds); });
    double theirEncode = 0, theirDecode = 0;
    char encodedDigest[65] = {}, decodedDigest[65] = {};
    okTheirs =
        okTheirs && sscanf(line.c_str(), "%lf %lf %64s %64s", &theirEncode, &theirDecode, encodedDigest, decodedDigest) == 4;
    std::string ourDigests;
    if (okOurs && okTheirs)
    {
      std::string digestLine;
      double unused = 0;
      write_file(dataPath + ".ours", encoded);
      run_command("sha256sum " + dataPath + ".ours", digestLine, unused);
      ourDigests = digestLine.substr(0, 64);
      remove((dataPath + ".ours").c_str());
    }
    if (!okOurs || !okTheirs || ourDigests != encodedDigest || decoded != data)
    {
      const std::string what = "encoded " + std::to_string(encoded.size()) + " bytes, sha256 " + ourDigests + " / " +
                               encodedDigest + "; decoded " + std::to_string(decoded.size()) + " bytes" +
                               (decoded == data ? " (same)" : " (different)");
      benchratio::record_mismatch(encodeName, benchratio::AT_MOST, BASE64_GOAL, what);
      benchratio::record_mismatch(decodeName, benchratio::AT_MOST, BASE64_GOAL, what);
      mismatch = true;
      break;
    }
    encodeSamples.add(encodeSeconds, theirEncode);
    decodeSamples.add(decodeSeconds, theirDecode);
  }
  svm_pop(vm, 2);
  remove(py.c_str());
  if (mismatch)
    return;
  benchratio::record(encodeName, encodeSamples, benchratio::AT_MOST, BASE64_GOAL);
  benchratio::record(decodeName, decodeSamples, benchratio::AT_MOST, BASE64_GOAL);
  printf("%s: ours/reference = %.3f (goal <= %.1f)\n", encodeName, encodeSamples.median(), BASE64_GOAL);
  printf("%s: ours/reference = %.3f (goal <= %.1f)\n", decodeName, decodeSamples.median(), BASE64_GOAL);
}

// Python reads and decodes the file with libtorrent and looks the value up; it prints the
// value and the seconds that took (interpreter start not counted).
const char KEP_PYTHON[] = "import sys, time\n"
                          "import libtorrent\n"
                          "t0 = time.perf_counter()\n"
                          "with open(sys.argv[1], 'rb') as f:\n"
                          "  root = libtorrent.bdecode(f.read())\n"
                          "value = root[b'kep'][b'version'].decode()\n"
                          "print(time.perf_counter() - t0, value)\n";

void bench_manifest(SDVM *vm, tagSDObject *root, const std::string &kepPath)
{
  const char *name = "kepfile_getstr_20mb_vs_python_libtorrent_bdecode";
  const std::string py = write_temp("bench_engine_modules_kep", KEP_PYTHON, ".py");
  if (!compile(vm, "return kep.getStr(kepPath, \"kep/version\")", root))
    return benchratio::record_mismatch(name, benchratio::AT_MOST, MANIFEST_GOAL, "compile failed");
  benchratio::Samples samples;
  bool mismatch = false;
  for (int round = 0; round < ROUNDS; round++)
  {
    std::string ours, line;
    double a = 0, processSeconds = 0;
    bool okOurs = false, okTheirs = false;
    interleave(
        round, [&] { okOurs = run_script(vm, -1, ours, a); },
        [&] { okTheirs = run_command("/usr/bin/python3 " + py + " " + kepPath, line, processSeconds); });
    double b = 0;
    char value[64] = {};
    okTheirs = okTheirs && sscanf(line.c_str(), "%lf %63s", &b, value) == 2;
    if (!okOurs || !okTheirs || ours != value || ours != "1.2.3.4567")
    {
      benchratio::record_mismatch(name, benchratio::AT_MOST, MANIFEST_GOAL, ours + " / " + line);
      mismatch = true;
      break;
    }
    samples.add(a, b);
  }
  svm_pop(vm, 1);
  remove(py.c_str());
  if (mismatch)
    return;
  benchratio::record(name, samples, benchratio::AT_MOST, MANIFEST_GOAL);
  printf("%s: ours/reference = %.3f (goal <= %.1f)\n", name, samples.median(), MANIFEST_GOAL);
}

void set_root_string(SDVM *vm, const char *slot, const std::string &value)
{
  svm_push_string(vm, slot, -1);
  svm_push_string(vm, value.data(), int64_t(value.size()));
  svm_create_slot(vm, -3, false);
}

void BM_EngineModules(benchmark::State &state)
{
  char dirTemplate[] = "/tmp/bench_engine_modules_XXXXXX";
  const char *made = mkdtemp(dirTemplate);
  if (!made)
  {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = made;
  const std::string hashPath = dir + "/payload.bin", dataPath = dir + "/data.bin", kepPath = dir + "/big.kep";
  const std::string data = make_bytes(BASE64_BYTES, 11);
  if (!write_file(hashPath, make_bytes(HASH_BYTES, 7)) || !write_file(dataPath, data) || !write_file(kepPath, make_manifest()))
  {
    state.SkipWithError("cannot write the data files");
    return;
  }
  SDVM *vm = svm_create_vm(1024);
  SdModules *modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  bindmarlet::bind_hash(*modules);
  bindmarlet::bind_base64(*modules);
  bindmarlet::bind_kepfile_parse(*modules);
  svm_push_root_table(vm);
  push_module(vm, modules, "hash", "hash");
  push_module(vm, modules, "b64", "base64");
  push_module(vm, modules, "kep", "kepfile_parse");
  set_root_string(vm, "hashPath", hashPath);
  set_root_string(vm, "kepPath", kepPath);
  set_root_string(vm, "b64Data", data);
  // The decoder's input, made once by the codec (the encoded text is checked against
  // Python's in every round).
  Base64Codec codec;
  codec.encode(data.data(), int64_t(data.size()));
  set_root_string(vm, "b64Text", std::string(codec.text(), size_t(codec.length() - 1)));
  tagSDObject root;
  svm_get_handle(vm, -1, &root);
  svm_pop(vm, 1);
  for (auto _ : state)
  {
    bench_file_sha256(vm, &root, hashPath);
    bench_base64(vm, &root, dataPath, data);
    bench_manifest(vm, &root, kepPath);
  }
  delete modules;
  svm_destroy_vm(vm);
  for (const std::string &path : {hashPath, dataPath, kepPath})
    remove(path.c_str());
  rmdir(dir.c_str());
}
} // namespace

BENCHMARK(BM_EngineModules)->Iterations(1)->Unit(benchmark::kMillisecond);
