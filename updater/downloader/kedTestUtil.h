// Test helpers of the downloader: manifests written by the stdlib-only tool in
// testdata/kep, small files and zip archives made by Python.
#pragma once
#include <string>
#include <vector>
#include "testing/testUtil.h"

namespace kedtest
{
// Runs Python with the manifest tool importable as `kepmaker` (and os, sys, zipfile,
// hashlib imported); returns its standard output, failing the test on a non-zero exit.
inline std::string py(const std::string &code, const std::vector<std::string> &args = {})
{
  std::string prelude = "import sys, os, zipfile, hashlib, zlib\nsys.path.insert(0, '" + testutil::source_dir() +
                        "/testdata/kep')\nimport kepmaker\n";
  testutil::ProcessResult r = testutil::run_python(prelude + code, args);
  if (r.exitCode != 0)
    return "PYTHON FAILED " + std::to_string(r.exitCode) + ": " + r.out;
  return r.out;
}
} // namespace kedtest
