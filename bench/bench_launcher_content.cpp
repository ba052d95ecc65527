// The launcher content services against outside implementations, in one run, sides
// interleaved, results checked equal, median of the per-round ratios (ours / reference):
// - the zip signature check of a 256 MiB archive against "openssl dgst -sha256 -verify"
//   over the same signed bytes (goal: at least 0.9 of its throughput);
// - mounting 5,000 small entries from memory against a bare libzip read loop;
// - 100,000 mixed-case lookups against a std::map on ICU case-folded keys.
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <unicode/unistr.h>
#include <zip.h>

#include "bench/benchRatio.h"
#include "launcher/content/fileManager.h"
#include "launcher/content/signature.h"
#include "prog/engine/log/log.h"

// Three independent measurements share one pattern: build the input untimed, time our code and
// then the reference in each round, compare their results, and only then add the pair of times to
// the samples. A disagreement records a mismatch for that row and leaves the function, so no ratio
// is reported for it. The mount and lookup parts work on an archive built in memory, while the
// signature part needs real files in a temporary folder, because the reference there is a separate
// process.
extern char **environ;

namespace
{
const std::string SOURCE = ORVAN_SOURCE_DIR;

// Runs a program found through PATH and waits for it. The result is its exit code, or -1 when it
// could not be started, could not be waited for or was ended by a signal, so comparing with 0
// covers every failure.
int run(const std::vector<std::string> &args, bool quiet = true)
{
  std::vector<char *> argv;
  // The pointers refer to the strings in args, which outlive the spawn; the list must end with a
  // null pointer.
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected, so the program's error messages still reach the terminal.
  if (quiet)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  pid_t pid;
  int status = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The order matters: pid is set only when the spawn succeeded, and status may be decoded only
  // after waitpid returned that child.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// Gives an empty vector when the file cannot be opened or is read short, so a caller never sees
// partial contents.
std::vector<uint8_t> read_all(const std::string &path)
{
  std::vector<uint8_t> v;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return v;
  fseek(f, 0, SEEK_END);
  v.resize(size_t(ftell(f)));
  fseek(f, 0, SEEK_SET);
  if (fread(v.data(), 1, v.size(), f) != v.size())
    v.clear();
  fclose(f);
  return v;
}

void write_all(const std::string &path, const uint8_t *data, size_t n)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (f)
  {
    fwrite(data, 1, n, f);
    fclose(f);
  }
}

// A stored archive of one large entry, made by libzip, signed by our signer; the signed
// range and the raw signature are written beside it for the openssl command line.
void verify_zip_file(const std::string &dir)
{
  const size_t SIZE = size_t(256) << 20;
  std::vector<uint8_t> payload(SIZE);
  // A fixed seed makes the payload the same on every run. The top byte of the state is used
  // because the low bits of such a generator repeat after short periods.
  uint32_t x = 1;
  for (auto &b : payload)
  {
    x = x * 1664525u + 1013904223u;
    b = uint8_t(x >> 24);
  }
  std::string zipPath = dir + "/big.zip";
  int err = 0;
  zip_t *z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The last argument 0 leaves ownership with payload. libzip reads the buffer in zip_close, so
  // payload must stay alive and unchanged until then.
  zip_source_t *src = zip_source_buffer(z, payload.data(), payload.size(), 0);
  zip_int64_t idx = zip_file_add(z, "payload.bin", src, 0);
  zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0);
  zip_close(z);
  // Swapping with an empty vector really returns the 256 MiB, which clear() would not do, before
  // the archive is read into memory.
  std::vector<uint8_t>().swap(payload);
  if (signZipFile(KePath(zipPath), KePath(SOURCE + "/testdata/keys/zipsign_test_private.pem")) != 692)
  {
    benchratio::record_mismatch("verify_zip_file_256mib", benchratio::AT_MOST, 1.11, "signing failed");
    return;
  }
  std::vector<uint8_t> bytes = read_all(zipPath);
  int64_t offset = 0;
  std::vector<uint8_t> comment, signature;
  // The bytes before offset are the range the signature covers; the signature itself is taken out
  // of the archive comment. Both go to files, as openssl takes them by path.
  findZipCommentAt0(bytes, offset, &comment);
  parseZipSign(comment, signature, "big");
  write_all(dir + "/range.bin", bytes.data(), size_t(offset));
  write_all(dir + "/sig.bin", signature.data(), signature.size());
  std::vector<uint8_t>().swap(bytes);
  const std::vector<std::string> reference = {
      "openssl",    "dgst",           "-sha256",         "-verify", SOURCE + "/testdata/keys/zipsign_test_public.pem",
      "-signature", dir + "/sig.bin", dir + "/range.bin"};
  benchratio::Samples s;
  for (int round = 0; round < 5; round++)
  {
    bool ours = false;
    int theirs = -1;
    double a = benchratio::time_once([&] { ours = verifyZipFile(KePath(zipPath)); });
    double b = benchratio::time_once([&] { theirs = run(reference); });
    if (!ours || theirs != 0)
    {
      benchratio::record_mismatch("verify_zip_file_256mib", benchratio::AT_MOST, 1.11, "a side did not verify");
      return;
    }
    s.add(a, b);
  }
  // At least 0.9 of the reference's throughput: at most 1/0.9 of its time.
  benchratio::record("verify_zip_file_256mib", s, benchratio::AT_MOST, 1.11);
}

std::vector<uint8_t> small_archive(int entries)
{
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close drops the archive's own reference to the source; this extra one keeps the finished
  // bytes readable afterwards and is released by the zip_source_free below.
  zip_source_keep(out);
  zip_t *z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  // The bodies must outlive the loop, since libzip holds only pointers to them until zip_close.
  std::vector<std::string> bodies(static_cast<size_t>(entries));
  for (int i = 0; i < entries; i++)
  {
    bodies[size_t(i)] = "entry " + std::to_string(i) + " " + std::string(size_t(100 + i % 300), char('a' + i % 26));
    zip_source_t *s = zip_source_buffer(z, bodies[size_t(i)].data(), bodies[size_t(i)].size(), 0);
    zip_file_add(z, ("dir" + std::to_string(i % 50) + "/File" + std::to_string(i) + ".txt").c_str(), s, 0);
  }
  zip_close(z);
  zip_source_open(out);
  // Seeking to the end and asking for the position gives the archive's size; the source must then
  // be rewound before reading.
  zip_source_seek(out, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  zip_source_read(out, bytes.data(), zip_uint64_t(size));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// Unpacks every entry into its own buffer. The buffers go to the caller's vector, so freeing them
// falls outside the timed call.
size_t bare_libzip(const std::vector<uint8_t> &bytes, std::vector<std::vector<uint8_t>> &files)
{
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t *z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_int64_t n = zip_get_num_entries(z, 0);
  files.clear();
  for (zip_int64_t i = 0; i < n; i++)
  {
    zip_stat_t st;
    zip_stat_index(z, zip_uint64_t(i), 0, &st);
    zip_file_t *f = zip_fopen_index(z, zip_uint64_t(i), 0);
    std::vector<uint8_t> data(size_t(st.size));
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    files.push_back(std::move(data));
  }
  // Closes the archive without writing anything and releases the source it took over.
  zip_discard(z);
  return files.size();
}

void mount_entries()
{
  std::vector<uint8_t> bytes = small_archive(5000);
  benchratio::Samples s;
  for (int round = 0; round < 11; round++)
  {
    KePathSet names;
    std::vector<std::vector<uint8_t>> files;
    size_t theirs = 0;
    // A new manager each round makes every mount start from nothing; constructing it is not timed.
    FileManager fm(false, false);
    double a = benchratio::time_once([&] { fm.mountZipBuffer("m", bytes, false, &names); });
    double b = benchratio::time_once([&] { theirs = bare_libzip(bytes, files); });
    if (names.size() != theirs || theirs != 5000)
    {
      benchratio::record_mismatch("mount_5k_entries", benchratio::AT_MOST, 1.3, "entry counts differ");
      return;
    }
    s.add(a, b);
  }
  benchratio::record("mount_5k_entries", s, benchratio::AT_MOST, 1.3);
}

// Full Unicode case folding, independent of the locale, so spellings that differ only in case give
// the same key.
std::string icu_fold(const std::string &text)
{
  std::string out;
  icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
  return out;
}

void lookups(const std::vector<uint8_t> &bytes)
{
  FileManager fm(false, false);
  KePathSet names;
  fm.mountZipBuffer("", bytes, false, &names);
  std::map<std::string, size_t> reference;
  std::vector<std::string> keys;
  for (const KePath &k : names)
  {
    // Only the presence of a key is used later; the stored number plays no part in the comparison.
    reference[icu_fold(k.str())] = reference.size();
    keys.push_back(k.str());
  }
  std::vector<std::string> queries;
  for (int i = 0; i < 100000; i++)
  {
    // 7919 shares no factor with 5000, so with 5000 keys each one is visited once per 5000
    // queries, in scattered order. The largest product, 99999 * 7919 = 791892081, still fits in an
    // int.
    std::string q = keys[size_t(i * 7919) % keys.size()];
    for (size_t c = 0; c < q.size(); c++)
      if ((c + size_t(i)) % 3 == 0)
        q[c] = char(toupper(q[c]));
    if (i % 10 == 0)
      q += "x"; // a miss
    queries.push_back(q);
  }
  benchratio::Samples s;
  for (int round = 0; round < 11; round++)
  {
    size_t ours = 0, theirs = 0;
    double a = benchratio::time_once(
        [&]
        {
          for (const std::string &q : queries)
            ours += fm.openFile(q.c_str()) != nullptr;
        });
    double b = benchratio::time_once(
        [&]
        {
          for (const std::string &q : queries)
            theirs += reference.count(icu_fold(q));
        });
    if (ours != theirs)
    {
      benchratio::record_mismatch("lookup_100k_mixed_case", benchratio::AT_MOST, 1.5, "hit counts differ");
      return;
    }
    s.add(a, b);
  }
  benchratio::record("lookup_100k_mixed_case", s, benchratio::AT_MOST, 1.5);
}
} // namespace

int main()
{
  log_set_interceptor([](int, const char *, const SafeFmtArg *, int, const char *, int) { return 0; });
  char tmpl[] = "/tmp/bench_content_XXXXXX";
  // mkdtemp fills in tmpl itself and returns a pointer to it, so dir is valid only as long as that
  // array.
  const char *dir = mkdtemp(tmpl);
  if (!dir)
    return 1;
  mount_entries();
  lookups(small_archive(5000));
  verify_zip_file(dir);
  run({"rm", "-rf", dir});
  return 0;
}
