// Test helper: runs the resource-folder writer of testdata/ (respack_gen.py) and reads back
// what the patcher must make of the folder; snapshots of folder trees; a progress recorder.
#pragma once

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/content/gameResPatchProgress.h"
#include "testing/testUtil.h"

namespace respack_test
{
inline std::string generator_path()
{
  return testutil::source_dir() + "/testdata/respack_gen.py";
}

inline std::string fixture(const char *name)
{
  return testutil::read_file(testutil::source_dir() + "/testdata/respack/" + name);
}

inline std::vector<std::string> read_lines(const std::string &path)
{
  std::vector<std::string> out;
  std::istringstream in(testutil::read_file(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      out.push_back(line);
  return out;
}

// One generated folder: OUT/game is the game folder, OUT/new.vromfs.bin the new image.
struct Generated
{
  bool ok = false;
  std::string out, game, newImage;
  int percent = -1;
  std::string result; // the patcher's result line of a real run
  std::vector<std::string> rebuilt, identical;

  std::string expected(const std::string &rel) const { return out + "/expected/" + rel; }
};

inline Generated generate(const std::string &description, const std::string &out_dir)
{
  Generated g;
  testutil::ProcessResult r = testutil::run_process({testutil::PYTHON, generator_path(), description, out_dir});
  if (r.exitCode != 0)
    return g;
  g.out = out_dir;
  g.game = out_dir + "/game";
  g.newImage = testutil::read_file(out_dir + "/new.vromfs.bin");
  std::string res = testutil::read_file(out_dir + "/result.txt");
  size_t nl = res.find('\n');
  if (nl == std::string::npos)
    return g;
  g.percent = atoi(res.substr(0, nl).c_str());
  g.result = res.substr(nl + 1);
  while (!g.result.empty() && g.result.back() == '\n')
    g.result.pop_back();
  g.rebuilt = read_lines(out_dir + "/rebuilt.txt");
  g.identical = read_lines(out_dir + "/identical.txt");
  g.ok = !g.newImage.empty();
  return g;
}

// Replaces the first occurrence of `from` in text.
inline std::string replaced(std::string text, const std::string &from, const std::string &to)
{
  size_t at = text.find(from);
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// Every file under a folder: relative path → content.
std::map<std::string, std::string> snapshot(const std::string &folder);

// Whether two files hold the same bytes, by coreutils' cmp.
bool same_file(const std::string &a, const std::string &b);

class Recorder : public IGameResPatchProgressBar
{
public:
  std::vector<int> stages;
  std::vector<int> progresses;
  std::vector<std::string> asked;
  int polls = 0;
  int cancelAtPoll = -1; // the poll (0-based) that answers true
  std::function<bool(const char *)> skip;

  void stage(int s) override { stages.push_back(s); }
  void progress(int p) override { progresses.push_back(p); }
  bool cancelled() override { return polls++ == cancelAtPoll; }
  bool isPatchFolder(const char *path) override
  {
    asked.push_back(path);
    return skip && skip(path);
  }
};
} // namespace respack_test
