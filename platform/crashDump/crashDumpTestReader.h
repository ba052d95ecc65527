// Test helper: the dump files of a folder, read by the independent reader in testdata/.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testUtil.h"

namespace crash_dump_test
{
using DumpFields = std::map<std::string, std::string>;

inline std::vector<std::string> dump_files(const std::string &folder)
{
  std::vector<std::string> files;
  if (DIR *d = opendir(folder.c_str()))
  {
    while (dirent *e = readdir(d))
    {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0)
        files.push_back(folder + "/" + name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One entry per dump file: "file" (its name) and the reader's fields.
inline std::vector<DumpFields> read_dumps(const std::string &folder)
{
  std::vector<std::string> args = dump_files(folder);
  std::vector<DumpFields> dumps;
  if (args.empty())
    return dumps;
  args.insert(args.begin(), testutil::source_dir() + "/platform/crashDump/testdata/read_dumps.py");
  // runpy keeps sys.argv, so the script sees itself first: drop it there.
  std::string code = "import runpy, sys; s = sys.argv.pop(1); runpy.run_path(s, run_name='__main__')";
  std::istringstream lines(testutil::run_python(code, args).out);
  for (std::string line; std::getline(lines, line);)
  {
    std::istringstream words(line);
    DumpFields f;
    words >> f["file"];
    for (std::string w; words >> w;)
    {
      size_t eq = w.find('=');
      if (eq != std::string::npos)
        f[w.substr(0, eq)] = w.substr(eq + 1);
    }
    dumps.push_back(f);
  }
  return dumps;
}
} // namespace crash_dump_test
