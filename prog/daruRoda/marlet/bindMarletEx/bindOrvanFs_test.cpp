/*
 * Runs short scripts against the fs, vrom and shell modules and compares the printed result with
 * an expected string. The fixture binds the three modules before each test and afterwards clears
 * what a test can leave outside it: a mounted image, a named mount and the opener. One test walks
 * a table of snippets over a small tree, one checks listings against Python on a generated tree,
 * and one reads packed images back after their source files are deleted. Relative paths in the
 * scripts resolve inside the fixture's temporary directory.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanFs.h"

#include "platform/workspace/workspace.h"
#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/memory/memAlloc.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

class OrvanFs : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    // The base SetUp has to run first, because mods belongs to the base fixture and the modules
    // register themselves in it.
    bindmarlet::bind_orvan_fs(mods);
    bindmarlet::bind_orvan_fs_vrom(mods);
    bindmarlet::bind_orvan_shell(mods);
  }
  void TearDown() override
  {
    // Still set only if a test ended before its own cleanup. The image is unmounted before its
    // memory is freed, since remove_vromfs takes the same pointer.
    if (mounted)
    {
      remove_vromfs(mounted);
      default_heap()->free(mounted);
    }
    // These two settings live outside the fixture object and would carry over into the next test,
    // so they are reset even when the test never set them.
    set_named_mount("m", nullptr);
    workspace_set_opener(nullptr);
    ModulesFixture::TearDown();
  }
  // Every body sees the modules under the short names fs, vrom and sh. A script error comes back
  // as text starting with "ERROR: ", so failures are compared in the same way as results.
  std::string run(const std::string &body)
  {
    return runWithModules({{"orvan.fs", "fs"}, {"orvan.fs.vrom", "vrom"}, {"orvan.shell", "sh"}}, body);
  }
  // Owned by the fixture and allocated from default_heap(); null means nothing is mounted.
  VromfsImage *mounted = nullptr;
  // The prefix includes its slash, so an image entry "d0/f1.txt" is read as "v/d0/f1.txt". As a
  // member it stays valid until TearDown has unmounted the image.
  char mountPath[8] = "v/";
};

// The body is a script that returns a value or raises; expected is the complete text of that
// outcome, not a part of it.
struct Row
{
  const char *body;
  const char *expected;
};

TEST_F(OrvanFs, ExportRows)
{
  put("a/x.txt", "hello");
  // The explicit length keeps the zero byte in the middle. Built from the bare literal the string
  // would end after one character, and the row that expects a length of 3 would fail.
  put("a/y.txt", std::string("z\0z", 3));
  put("a/b/deep.bin", "1234567");
  put("empty.txt", "");
  set_named_mount("m", "/data");
  // The rows run in order on one tree, so a row that adds files to "a" would change the counts of
  // later ones; the copying rows therefore work in "c", "a2" and "a3" and remove them again. In
  // the find_files row "a" holds x.txt, y.txt and b: maxCount = 1 gives one entry, while 0 means
  // no limit and gives 3. The realfs = false row is empty because no image is mounted.
  const Row rows[] = {
      {"return [\"/x\", \"//x\", \"\\\\\\\\srv\", \"asset://q\", \"%m/x\", \"dir/x\", \"\"].map(@(p) fs.is_path_absolute(p))",
       "[true, true, true, true, false, false, false]"},
      {"return [fs.file_exists(\"a/x.txt\"), fs.file_exists(\"a/\"), fs.dir_exists(\"a/b\"), fs.file_exists(\"nope\")]",
       "[true, false, true, false]"},
      {"return [fs.read_text_from_file(\"a/x.txt\"), fs.read_text_from_file(\"empty.txt\"), "
       "fs.read_text_from_file_on_disk(\"a/y.txt\").len()]",
       "[\"hello\", \"\", 3]"},
      {"return fs.read_text_from_file(\"missing.txt\")", "ERROR: Failed to open file 'missing.txt'"},
      {"return [fs.write_text_to_file(\"new/dir/f.txt\", \"x\"), fs.read_text_from_file(\"new/dir/f.txt\")]", "[\"x\", \"x\"]"},
      {"let s = fs.stat(\"a/b/deep.bin\")\nreturn [s.size, s.mtime > 0, fs.stat(\"nope\")]", "[7, true, null]"},
      {"return [fs.resolve_mountpoint(\"%m/x\"), fs.resolve_mountpoint(\"%m\"), fs.resolve_mountpoint(\"%zz/x\"), "
       "fs.resolve_mountpoint(\"plain/x\")]",
       "[\"/data/x\", \"/data\", \"%zz/x\", \"plain/x\"]"},
      {"let all = fs.find_files(\"a/*\")\nlet one = fs.find_files(\"a/*\", {maxCount = 1})\n"
       "let zero = fs.find_files(\"a/*\", {maxCount = 0})\n"
       "let dir = all.filter(@(e) e.isDirectory)[0]\n"
       "return [all.len(), one.len(), zero.len(), dir.name, \"size\" in dir, all.filter(@(e) !e.isReadOnly).len(), "
       "all.filter(@(e) e.name == \"x.txt\")[0].size]",
       "[3, 1, 3, \"b\", false, 0, 5]"},
      {"return fs.scan_folder({root = \"a\", directories_only = true, realfs = false})", "[]"},
      {"return fs.scan_folder({root = \"a\", files_suffix = \"*.txt\", vromfs = false})", "[\"a/x.txt\", \"a/y.txt\"]"},
      {"return fs.scan_folder({root = \"a\", files_suffix = \"a*b\"})", "[]"},
      {"return [fs.mkdir(\"m1/m2\"), fs.dir_exists(\"m1/m2\"), fs.mkpath(\"p1/p2/f\"), fs.dir_exists(\"p1/p2\"), "
       "fs.mkpath(\"\")]",
       "[true, true, true, true, false]"},
      {"return [fs.copy_file(\"a/x.txt\", \"c/x.txt\"), fs.read_text_from_file(\"c/x.txt\"), fs.remove_file(\"c/x.txt\"), "
       "fs.file_exists(\"c/x.txt\")]",
       "[true, \"hello\", true, false]"},
      {"return [fs.copy_folder(\"a\", \"a2\"), fs.move_folder(\"a2\", \"a3\"), fs.dir_exists(\"a2\"), "
       "fs.read_text_from_file(\"a3/b/deep.bin\"), fs.remove_dirtree(\"a3\"), fs.dir_exists(\"a3\")]",
       "[true, true, false, \"1234567\", true, false]"},
      // A write failing after the file was created raises instead of ending the process.
      {"return fs.write_text_to_file(\"/dev/full\", \"x\")", "ERROR: Cannot write text to file \"/dev/full\""},
      {"return fs.write_text_to_file(\"/proc/nope/f\", \"x\")", "ERROR: Cannot write text to file \"/proc/nope/f\""},
      {"return fs.file_exists(1)", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
      {"return fs.write_text_to_file(\"f.txt\")",
       "ERROR: wrong number of parameters passed to native closure 'write_text_to_file' (2 passed, 3 required)"},
      {"return vrom.get_vromfs_dump_version(\"a/x.txt\")", "0"},
      {"return vrom.scan_vrom_folder({root = \"a\"})", "[]"},
      {"return sh.shell_execute({})", "ERROR: file or/and dir should be set!"},
      {"return sh.shell_execute({cmd = \"\", file = \"x\"})", "ERROR: cmd should be set!"},
      {"return sh.shell_execute({file = \"https://example.invalid/\"})", "null"},
  };
  // The command "true" does nothing and succeeds, so the last row exercises the opening of a URL
  // without starting a browser.
  workspace_set_opener("true");
  // EXPECT lets the remaining rows run after a mismatch, and the printed body tells which row it
  // was.
  for (const Row &row : rows)
    EXPECT_EQ(run(row.body), row.expected) << row.body;
}

// Folder listings against os.scandir order and file contents against Python on a
// temporary tree.
TEST_F(OrvanFs, ListingsMatchPython)
{
  // The seed fixes names, depth and sizes, while the bytes come from os.urandom and differ between
  // runs; only lengths may be compared. The directories are printed in the script's own array
  // notation, each parent before its children.
  testutil::ProcessResult made =
      testutil::run_python("import os, sys, random\nr = random.Random(3)\nroot = sys.argv[1]\n"
                           "def mk(d, depth):\n"
                           "  os.makedirs(d, exist_ok=True)\n"
                           "  for i in range(r.randint(0, 4)):\n"
                           "    if depth < 3 and r.random() < 0.4: mk(os.path.join(d, 'd%d' % i), depth + 1)\n"
                           "    else: open(os.path.join(d, 'f%d.txt' % i), 'wb').write(os.urandom(r.randint(0, 3000)))\n"
                           "mk(os.path.join(root, 'r'), 0)\n"
                           "out = []\n"
                           "def walk(d, rel):\n"
                           "  for e in os.scandir(d):\n"
                           "    if e.is_dir(): out.append(rel + '/' + e.name); walk(e.path, rel + '/' + e.name)\n"
                           "walk(os.path.join(root, 'r'), 'r')\n"
                           "print('[' + ', '.join('\"%s\"' % p for p in out) + ']', end='')\n",
                           {dir.path()});
  ASSERT_EQ(made.exitCode, 0);
  // No sorting on either side: the listing must follow the directory order that os.scandir
  // reports.
  EXPECT_EQ(run("return fs.scan_folder({root = \"r\", directories_only = true})"), made.out);
  // Here Python sorts its "path size" lines but the script joins its list as received, so the file
  // listing itself has to arrive sorted. The length of the text read must equal the size on disk,
  // zero bytes included.
  testutil::ProcessResult files =
      testutil::run_python("import os, sys, hashlib\nroot = sys.argv[1]\nout = []\n"
                           "for d, dirs, names in os.walk(os.path.join(root, 'r')):\n"
                           "  for n in names:\n"
                           "    p = os.path.join(d, n)\n"
                           "    out.append(os.path.relpath(p, root) + ' ' + str(os.path.getsize(p)))\n"
                           "print('\"' + '\\n'.join(sorted(out)) + '\"', end='')\n",
                           {dir.path()});
  ASSERT_EQ(files.exitCode, 0);
  EXPECT_EQ(run("let l = fs.scan_folder({root = \"r\", files_suffix = \"*.txt\"})\n"
                "return \"\\n\".join(l.map(@(p) p + \" \" + fs.read_text_from_file(p).len()))"),
            files.out);
}

// A packed image made by the test packer from a tree Python wrote, loaded into memory and
// mounted: the stat rows, contents, listings and dump version against Python's own reading
// of the files before packing and of the dump file.
TEST_F(OrvanFs, PackedImageMatchesPython)
{
  // Takes the work directory, the directory of vromfs_gen and the seed. The first output line is
  // the dump's modification time in whole seconds and its version, then one "name size" line per
  // file in sorted order. Contents use only letters, digits and spaces, so they can be pasted into
  // the expected text without escaping.
  const char *packer = R"PY(
import os, sys, random
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[2])
import vromfs_gen
rng = random.Random(int(sys.argv[3]))
src = os.path.join(sys.argv[1], 'src')
files = []
def mk(d, rel, depth):
    os.makedirs(d, exist_ok=True)
    for i in range(rng.randint(1, 5)):
        if depth < 3 and rng.random() < 0.35: mk(os.path.join(d, 'd%d' % i), rel + 'd%d/' % i, depth + 1)
        else:
            name = 'f%d.%s' % (i, rng.choice(['txt', 'blk', 'mrl']))
            data = ''.join(rng.choice('abcXYZ 0123') for _ in range(rng.choice([0, 1, 17, rng.randint(0, 5000)]))).encode()
            open(os.path.join(d, name), 'wb').write(data)
            files.append(rel + name)
mk(src, '', 0)
version = rng.randint(1, 2**31)
desc = {'files': [{'name': n, 'data': open(os.path.join(src, n), 'rb').read().hex()} for n in files],
        'body': rng.choice(['stored', 'zstd', 'zlib']), 'magic': 'VRFx', 'ext': {'version': version}}
dump, _, _ = vromfs_gen.build(desc)
out = os.path.join(sys.argv[1], 'img.vromfs.bin')
open(out, 'wb').write(dump)
print(int(os.stat(out).st_mtime), version)
for n in sorted(files):
    st = os.stat(os.path.join(src, n))
    print(n, st.st_size)
)PY";
  // Each seed gives another tree, version and body packing. The previous round has deleted "src",
  // so no old files mix with the new ones.
  for (int seed = 1; seed <= 4; seed++)
  {
    testutil::ProcessResult made =
        testutil::run_python(packer, {dir.path(), testutil::source_dir() + "/testdata", std::to_string(seed)});
    ASSERT_EQ(made.exitCode, 0);
    std::istringstream lines(made.out);
    int64_t dumpMtime = 0;
    uint32_t version = 0;
    lines >> dumpMtime >> version;
    std::vector<std::pair<std::string, int64_t>> files;
    std::string name;
    int64_t size = 0;
    while (lines >> name >> size)
      files.emplace_back(name, size);
    // Without files the loops below would compare nothing and still pass.
    ASSERT_FALSE(files.empty());

    mounted = load_vromfs_dump(dir.file("img.vromfs.bin").c_str(), default_heap());
    ASSERT_NE(mounted, nullptr) << "seed " << seed;
    add_vromfs(mounted, false, mountPath);
    // Read now, because the source tree is deleted before the script runs.
    std::vector<std::string> contents;
    for (const auto &file : files)
      contents.push_back(testutil::read_file(dir.file("src/" + file.first)));
    // The real copies go away: every answer below comes from the image.
    std::filesystem::remove_all(dir.file("src"));

    // One script checks all files: each row(...) call adds an inner array, and the dump version
    // closes the outer one. Body and expected text must grow in the same order.
    std::string body = "let row = function(p) {\nlet s = fs.stat(p)\n"
                       "return [s.size, s.mtime, s.atime, s.ctime, fs.file_exists(p), fs.read_text_from_file(p)]\n}\n"
                       "return [",
                expected = "[";
    for (size_t i = 0; i < files.size(); i++)
    {
      body += "row(\"v/" + files[i].first + "\"), ";
      // A packed entry has its size and the image's time; the other two times are unknown.
      expected +=
          "[" + std::to_string(files[i].second) + ", " + std::to_string(dumpMtime) + ", -1, -1, true, \"" + contents[i] + "\"], ";
    }
    body += "vrom.get_vromfs_dump_version(\"" + dir.file("img.vromfs.bin") + "\")]";
    expected += std::to_string(version) + "]";
    EXPECT_EQ(run(body), expected) << "seed " << seed;

    // The files are in Python's sorted order, so both listings must return the image's entries
    // sorted as well.
    std::string listed = "[";
    for (size_t i = 0; i < files.size(); i++)
      listed += std::string(i ? ", " : "") + "\"v/" + files[i].first + "\"";
    EXPECT_EQ(run("return vrom.scan_vrom_folder({root = \"v\"})"), listed + "]") << "seed " << seed;
    EXPECT_EQ(run("return fs.scan_folder({root = \"v\", realfs = false})"), listed + "]") << "seed " << seed;
    EXPECT_EQ(run("return fs.stat(\"v/nothere.txt\")"), "null");

    // Unmount, free, then clear the pointer; left set, TearDown would free the image a second
    // time.
    remove_vromfs(mounted);
    default_heap()->free(mounted);
    mounted = nullptr;
  }
}
} // namespace
