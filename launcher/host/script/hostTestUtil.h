// Shared by the launcher host's tests: a script machine whose functions record their
// calls in the root table's array "calls", and a check that every script reference is
// released on the main thread.
#pragma once

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "testing/testUtil.h"

namespace hosttest
{
// Counts svm_release_ref calls made off the main thread (the test executable wraps the
// function at link time).
inline std::atomic<int> &releasesOffMainThread()
{
  static std::atomic<int> count{0};
  return count;
}

inline std::string &printed()
{
  static std::string text;
  return text;
}

inline void capture(SDVM *, const char *format, ...)
{
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  printed() += buffer;
}

class ScriptVmTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;

  void SetUp() override
  {
    mark_main_thread();
    releasesOffMainThread() = 0;
    printed().clear();
    vm = svm_create_vm(256);
    svm_set_print_functions(vm, capture, capture);
    run("::calls <- []");
  }
  void TearDown() override
  {
    scriptCbQueue().clear();
    scriptCbQueue().reactivate();
    svm_destroy_vm(vm);
    EXPECT_EQ(releasesOffMainThread().load(), 0) << "a script reference was released off the main thread";
  }

  // Runs the source with the root table as `this` and holds what it returns.
  Sdbind::Object run(const std::string &source)
  {
    if (svm_compile_source(vm, source.c_str(), -1, "test.mrl", true, nullptr) != 0)
    {
      ADD_FAILURE() << "does not compile: " << source << "\n" << printed();
      return Sdbind::Object();
    }
    svm_push_root_table(vm);
    if (svm_call_closure(vm, 1, true, true) != 0)
    {
      ADD_FAILURE() << "fails: " << source << "\n" << printed();
      svm_pop(vm, 1);
      return Sdbind::Object();
    }
    Sdbind::Object result = Sdbind::Object::fromStack(vm, -1);
    svm_pop(vm, 2);
    return result;
  }

  // The texts of the "calls" array.
  std::vector<std::string> calls()
  {
    std::vector<std::string> out;
    Sdbind::Object array = run("return ::calls");
    Sdbind::TableIterator walk(array);
    Sdbind::Object key, value;
    while (walk.next(key, value))
    {
      int64_t top = svm_get_top(vm);
      value.push();
      const char *text = "";
      if (svm_push_as_string(vm, -1) == 0)
        svm_get_string(vm, -1, &text);
      out.push_back(text);
      svm_set_top(vm, top);
    }
    return out;
  }

  // Drains the process-wide queue; the number of calls made.
  int drain()
  {
    int n = 0;
    while (scriptCbQueue().size() > 0)
    {
      runNextQueuedScriptCallback(scriptCbQueue());
      n++;
    }
    return n;
  }
};
// The manifest signed as the publisher signs it (over its bencoded form without "sign"),
// with a private key of testdata/keys; the launcher's build checks the test pair's.
inline std::string signedKep(const std::string &manifest, const std::string &keyName = "zipsign_test_private.pem")
{
  const std::string keys = testutil::source_dir() + "/testdata/keys";
  testutil::ProcessResult r =
      testutil::run_python("import sys; sys.path[:0] = [sys.argv[1] + '/testdata/kep', sys.argv[1] + '/testdata/keys']\n"
                           "import kepmaker, zipsigner\n"
                           "d = kepmaker.bdecode(bytes.fromhex(sys.argv[2])); d.pop(b'sign', None)\n"
                           "d[b'sign'] = zipsigner.openssl_sign(kepmaker.bencode(d), sys.argv[3])\n"
                           "sys.stdout.write(kepmaker.bencode(d).hex())",
                           {testutil::source_dir(), testutil::to_hex(manifest), keys + "/" + keyName});
  EXPECT_EQ(r.exitCode, 0);
  std::string bytes;
  for (size_t i = 0; i + 1 < r.out.size(); i += 2)
    bytes.push_back(char(std::stoi(r.out.substr(i, 2), nullptr, 16)));
  return bytes;
}
} // namespace hosttest
