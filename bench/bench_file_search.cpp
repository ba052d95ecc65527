// Folder listing against find(1) on the same 10k-file tree, and a mounted-image entry
// lookup against a bare binary search over the same sorted names.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/findFiles.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/vromfsTestImage.h"

namespace
{
constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;

// A tree of 100 folders (ten of them nested one level deeper) with 100 files each;
// half the files end in ".blk".
struct Tree
{
  std::string root;
  Tree()
  {
    char tmpl[] = "/tmp/bench_file_search_XXXXXX";
    root = mkdtemp(tmpl);
    for (int d = 0; d < FOLDERS; d++)
    {
      std::string dir = root + "/d" + std::to_string(d % 90);
      ::mkdir(dir.c_str(), 0777);
      if (d >= 90)
      {
        dir += "/n" + std::to_string(d);
        ::mkdir(dir.c_str(), 0777);
      }
      for (int f = 0; f < FILES_PER_FOLDER; f++)
      {
        std::string path = dir + "/f" + std::to_string(f) + (f % 2 ? ".blk" : ".txt");
        if (FILE *fp = fopen(path.c_str(), "w"))
          fclose(fp);
      }
    }
  }
  ~Tree()
  {
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0)
      fprintf(stderr, "could not remove %s\n", root.c_str());
  }
};

Tree &tree()
{
  static Tree t;
  return t;
}

size_t run_find(const std::string &root)
{
  std::string cmd = "find '" + root + "' -type f -name '*.blk' | sort -u";
  FILE *p = popen(cmd.c_str(), "r");
  size_t lines = 0;
  char buf[1024];
  while (fgets(buf, sizeof(buf), p))
    lines++;
  pclose(p);
  return lines;
}

void BM_FindFilesVsFind(benchmark::State &state)
{
  const std::string &root = tree().root;
  double ours = 0, theirs = 0;
  size_t ourCount = 0, findCount = 0;
  for (auto _ : state)
  {
    auto t0 = std::chrono::steady_clock::now();
    FileNameList list;
    find_files_in_folder(list, root.c_str(), ".blk", false, true, true);
    ourCount = list.count;
    auto t1 = std::chrono::steady_clock::now();
    findCount = run_find(root);
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["files"] = double(ourCount);
  state.counters["find_files"] = double(findCount);
  state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
  state.counters["find_ms"] = theirs * 1000 / double(state.iterations());
  state.counters["ratio_vs_find"] = ours / theirs;
}
BENCHMARK(BM_FindFilesVsFind)->Unit(benchmark::kMillisecond)->Iterations(20);

struct MountedImage
{
  std::vector<std::string> names;
  std::vector<const char *> sorted;
  VromfsImage *img;
  MountedImage()
  {
    std::map<std::string, std::string> files;
    for (int i = 0; i < FOLDERS * FILES_PER_FOLDER; i++)
    {
      std::string name = "content/d";
      name.append(std::to_string(i / FILES_PER_FOLDER)).append("/f").append(std::to_string(i)).append(".blk");
      files.emplace(std::move(name), std::string(1, 'x'));
    }
    img = vromfs_test::make_image(files);
    for (auto &f : files)
      names.push_back(f.first);
    for (auto &n : names)
      sorted.push_back(n.c_str());
    add_base_path("");
    add_vromfs(img);
  }
};

MountedImage &mounted()
{
  static MountedImage m;
  return m;
}

void BM_VromfsFindEntry(benchmark::State &state)
{
  MountedImage &m = mounted();
  size_t i = 0, found = 0;
  size_t before = mallinfo2().uordblks;
  for (auto _ : state)
  {
    VromfsSpan s = vromfs_find_entry(m.sorted[i++ % m.sorted.size()]);
    if (s.data)
    {
      found++;
      vromfs_read_unlock();
    }
    benchmark::DoNotOptimize(s);
  }
  state.counters["found_fraction"] = double(found) / double(state.iterations());
  state.counters["heap_bytes_delta"] = double(mallinfo2().uordblks - before);
}
BENCHMARK(BM_VromfsFindEntry);

void BM_BareSortedNameLookup(benchmark::State &state)
{
  MountedImage &m = mounted();
  size_t i = 0;
  auto less = [](const char *a, const char *b) { return strcmp(a, b) < 0; };
  for (auto _ : state)
  {
    const char *key = m.sorted[i++ % m.sorted.size()];
    auto it = std::lower_bound(m.sorted.begin(), m.sorted.end(), key, less);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_BareSortedNameLookup);
} // namespace
