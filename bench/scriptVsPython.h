// What the benchmarks of script loops against the same loops in python3 share: the
// lines both sides read, temporary files for the data and the Python program, and one
// timed run of either side that yields the total it computed.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchRatio.h"
#include "script/vm/svmApi.h"

namespace scriptvspython
{
// Writes `text` to a new file "/tmp/<prefix>_XXXXXX<suffix>"; its name, or "" when it
// cannot be made.
inline std::string write_temp(const char *prefix, const std::string &text, const char *suffix)
{
  std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  int fd = mkstemp(path.data());
  if (fd < 0)
    return {};
  FILE *f = fdopen(fd, "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  std::string name = std::string(path.data()) + suffix;
  rename(path.data(), name.c_str());
  return name;
}

// Runs `command` (an outside interpreter on a program file) to its end; the program
// prints its result and the seconds its loop took on its first line.
inline bool run_outside(const std::string &command, std::string &result, double &seconds)
{
  FILE *p = popen(command.c_str(), "r");
  if (!p)
    return false;
  char buf[256] = {};
  bool ok = fgets(buf, sizeof(buf), p) != nullptr;
  int status = pclose(p);
  char text[128];
  if (!ok || status != 0 || sscanf(buf, "%127s %lf", text, &seconds) != 2)
    return false;
  result = text;
  return true;
}

// Runs python3 on `script` with `data` as its argument; the program prints its total and
// the seconds its loop took.
inline bool run_python(const std::string &script, const std::string &data, int64_t &total, double &seconds)
{
  FILE *p = popen(("/usr/bin/python3 " + script + " " + data).c_str(), "r");
  if (!p)
    return false;
  long long t = 0;
  bool ok = fscanf(p, "%lld %lf", &t, &seconds) == 2;
  ok = pclose(p) == 0 && ok;
  total = t;
  return ok;
}

// Runs the compiled script on the top; the total it returned.
inline bool run_ours(SDVM *vm, int64_t &total, double &seconds)
{
  svm_push_copy(vm, -1);
  svm_push_root_table(vm);
  bool ok = false;
  seconds = benchratio::time_once([&] { ok = svm_call_closure(vm, 1, true, false) == 0; });
  ok = ok && svm_get_int(vm, -1, &total) == 0;
  svm_pop(vm, ok ? 2 : 1);
  return ok;
}

// With the root table on the top: sets its slot `lines` to an array of the lines, pops
// the root table and returns its handle, the environment the scripts compile against.
inline tagSDObject set_lines_and_pop_root(SDVM *vm, const std::vector<std::string> &lines)
{
  svm_push_string(vm, "lines", -1);
  svm_create_array(vm, 0);
  for (const std::string &l : lines)
  {
    svm_push_string(vm, l.data(), int64_t(l.size()));
    svm_append_to_array(vm, -2);
  }
  svm_create_slot(vm, -3, false);
  tagSDObject root;
  svm_get_handle(vm, -1, &root);
  svm_pop(vm, 1);
  return root;
}
} // namespace scriptvspython
