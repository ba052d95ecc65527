// Test helpers: run an outside oracle (Python, coreutils) and capture its output,
// and make temporary folders that clean up after themselves.
#pragma once

#include <stddef.h>
#include <string>
#include <vector>

namespace testutil
{
// Debian's interpreter: the first python3 on PATH may lack the Debian modules.
inline constexpr const char *PYTHON = "/usr/bin/python3";

struct ProcessResult
{
  int exitCode = -1; // the exit status, or 128 + signal number
  std::string out;   // everything the process wrote to its standard output
};

// Runs argv[0] (looked up on PATH) with the given arguments, feeds `input` to its
// standard input and returns its standard output. Never goes through a shell.
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input = {});

// Runs a Python snippet with Debian's interpreter; extra arguments land in sys.argv[1:].
ProcessResult run_python(const std::string &code, const std::vector<std::string> &args = {}, const std::string &input = {});

// The queries a test service of testdata/net logged with "--log" (one JSON object a line),
// each as "path [fields]" in the order served, the fields as parse_qsl read them; empty
// while the log does not exist.
std::string logged_queries(const std::string &logPath);

// The source tree (for fixtures under testdata/), taken from ORVAN_SOURCE_DIR.
std::string source_dir();

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the
// object goes away; symbolic links inside are removed, never followed.
class TempDir
{
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return dirPath; }
  // path() + "/" + name
  std::string file(const std::string &name) const;

private:
  std::string dirPath;
};

// Lower-case hexadecimal text of raw bytes (the form Python's bytes.hex() prints).
std::string to_hex(const void *data, size_t size);
inline std::string to_hex(const std::string &bytes)
{
  return to_hex(bytes.data(), bytes.size());
}

// Writes (replaces) a whole file; false on failure.
bool write_file(const std::string &path, const std::string &data);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// Makes the folders and files below root: names ending in "/" are folders, every file
// holds "content of <name>".
void make_tree(const std::string &root, const std::vector<std::string> &entries);
// What lies below a folder as find lists it, "<relative path> <type letter>" a line,
// sorted bytewise.
std::string tree_listing(const std::string &folder);

// The test keys and the zip signer of testdata/keys, with its trailing slash.
std::string test_keys_dir();
// A zip archive of entries written "name=text", stored by Python's zipfile and, when
// `sign` is set, signed in its comment with the test key; answers the path, or an
// empty text when Python failed.
std::string make_test_zip(const std::string &path, const std::vector<std::string> &entries, bool sign);
} // namespace testutil
