// Hands arbitrary bodies to the launcher version request: a body is accepted exactly
// when it holds a digit before its first zero byte, and an accepted one is answered
// (true, 1) exactly when its version differs from the local one.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "launcher/host/updateMaster/versionCheck.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
struct LastAnswer : IScriptCall
{
  void result(bool isOk, int v) override
  {
    ok = isOk;
    value = v;
    count++;
  }
  bool ok = false;
  int value = -1;
  int count = 0;
};

class Request : public LauncherVersionRequest
{
public:
  using LauncherVersionRequest::LauncherVersionRequest;
  ~Request() override = default;
};

constexpr const char *LOCAL_VERSION = "1.2.3";
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  static LastAnswer answer;
  static Request request("http://127.0.0.1/launcher/version.php", {}, {}, nullptr, LOCAL_VERSION, &answer);
  std::vector<uint8_t> body(data, data + size);
  std::string text = LauncherVersionRequest::answerText(body);
  bool hasDigit = text.find_first_of("0123456789") != std::string::npos;
  check(request.acceptAnswer(body) == hasDigit);
  int before = answer.count;
  request.onAnswer(body);
  check(answer.count == before + 1 && answer.ok);
  check(answer.value == (compareVersionStrings(LOCAL_VERSION, text.c_str()) != 0 ? 1 : 0));
  return 0;
}
