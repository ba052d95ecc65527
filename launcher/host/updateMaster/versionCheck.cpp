// Launcher and game version checks.
#include "launcher/host/updateMaster/versionCheck.h"

#include <string.h>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherVersionState.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"
#include "updater/session/ikestrun2Session.h"

namespace
{
constexpr const char *LAUNCHER_VERSION_PATH = "/launcher/version.php";
constexpr const char *MANIFEST_EXTENSION = ".kep";
// What a blocking caller gets when no answer could be had.
constexpr int FAILED_ANSWER = 2;

bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

// Steps through the numbers of a version text. A number is kept as its digits without
// leading zeros, so numbers of any length compare by length, then bytewise.
class VersionNumbers
{
public:
  explicit VersionNumbers(const char *text) : at(text ? text : "") {}

  // False when no number is left.
  bool next(const char *&digits, size_t &length)
  {
    while (*at)
    {
      const char *partEnd = strchr(at, '.');
      if (!partEnd)
        partEnd = at + strlen(at);
      const char *p = at;
      while (p < partEnd && !isDigit(*p))
        p++;
      const char *runEnd = p;
      while (runEnd < partEnd && isDigit(*runEnd))
        runEnd++;
      at = *partEnd ? partEnd + 1 : partEnd;
      if (p == runEnd)
        continue; // an empty part or one without digits
      while (p < runEnd && *p == '0')
        p++;
      digits = p;
      length = size_t(runEnd - p);
      return true;
    }
    return false;
  }

private:
  const char *at;
};

// The session's completion of a game version request.
class GameVersionCb final : public IKestrun2Cb
{
public:
  explicit GameVersionCb(IScriptCall *call) : call(call) {}
  void onResult(int32_t, void *, uint32_t result, void *data) override
  {
    // A failed request is no answer: reading it as "no update" would hide the failure
    // from the caller.
    if (result != 0)
      call->result(false, 0);
    else
      call->result(true, data ? 1 : 0);
    delete this;
  }

private:
  IScriptCall *call;
};
} // namespace

void SyncScriptCall::result(bool ok, int v)
{
  value = ok ? v : FAILED_ANSWER;
  done.set();
}

int SyncScriptCall::wait()
{
  done.wait(-1);
  return value;
}

int compareVersionStrings(const char *a, const char *b)
{
  VersionNumbers left(a), right(b);
  for (;;)
  {
    const char *x = nullptr, *y = nullptr;
    size_t xLength = 0, yLength = 0;
    bool hasX = left.next(x, xLength), hasY = right.next(y, yLength);
    if (!hasX || !hasY)
      return hasX == hasY ? 0 : (hasX ? 1 : -1);
    if (xLength != yLength)
      return xLength < yLength ? -1 : 1;
    if (int c = memcmp(x, y, xLength))
      return c < 0 ? -1 : 1;
  }
}

void kepManifestPath(KePath &out, const char *folder, const char *project)
{
  out = KePath(KePath(folder ? folder : ""), project ? project : "");
  out.replaceExtension(MANIFEST_EXTENSION);
}

LauncherVersionRequest::LauncherVersionRequest(const std::string &url, const KeHttpFields &fields,
                                               const std::vector<std::string> &fallbackHosts, KeEvent *stopEvent,
                                               std::string localVersion, IScriptCall *call)
    : KepmasterFailbackCb(url, fields, fallbackHosts, stopEvent), localVersion(std::move(localVersion)), call(call)
{
}

std::string LauncherVersionRequest::answerText(const std::vector<uint8_t> &body)
{
  if (body.empty())
    return std::string();
  const char *begin = reinterpret_cast<const char *>(body.data());
  return std::string(begin, strnlen(begin, body.size()));
}

void LauncherVersionRequest::onFailed()
{
  call->result(false, 0);
}

bool LauncherVersionRequest::acceptAnswer(const std::vector<uint8_t> &body)
{
  // An empty or digit-free answer is an error page, not a version: taken as one it would
  // announce an update on every failure of the service.
  std::string text = answerText(body);
  for (char c : text)
    if (isDigit(c))
      return true;
  return false;
}

void LauncherVersionRequest::onAnswer(const std::vector<uint8_t> &body)
{
  // Any difference counts, an older version too: the service may roll a release back.
  std::string served = answerText(body);
  call->result(true, compareVersionStrings(localVersion.c_str(), served.c_str()) != 0 ? 1 : 0);
}

int check_launcher_update(IScriptCall *call)
{
  LauncherVersionState &state = launcherVersionState();
  SyncScriptCall wait;
  KeHttpFields fields;
  fields["app_id"] = state.launcherId;
  fields["ver"] = state.launcherVersion;
  auto *request = new LauncherVersionRequest(launcherProcess().kepmasterUrl + LAUNCHER_VERSION_PATH, fields,
                                             launcherProcess().kepmasterFallbacks, &launcherProcess().appStopping,
                                             state.launcherVersion, call ? call : &wait);
  request->start();
  return call ? 0 : wait.wait();
}

int check_game_update(const std::string &folder, const std::string &project, const std::string &tag, IScriptCall *call)
{
  if (folder.empty() || project.empty())
    return 0;
  KePath manifest;
  kepManifestPath(manifest, folder.c_str(), project.c_str());
  if (!ke_file_exists(manifest))
  {
    logdbg("%s not found", manifest.c_str());
    if (call)
      call->result(true, 1);
    return 1;
  }

  SyncScriptCall wait;
  IScriptCall *target = call ? call : &wait;
  IKestrun2Session *session = launcherVersionState().session.load();
  auto *completion = new GameVersionCb(target);
  KeAsyncCall async{completion, nullptr};
  uint32_t started = 0xFFFF;
  if (session)
  {
    IKestrun2ItemProc *items = session->getItemProc();
    started = tag.empty() ? items->checkVersionAsync(folder.c_str(), project.c_str(), &async)
                          : items->checkVersionTagAsync(folder.c_str(), project.c_str(), tag.c_str(), &async);
  }
  // A request the session refuses to start never completes: answer it now, or the caller
  // (a blocking one above all) would wait for good.
  if (started != 0)
  {
    delete completion;
    target->result(false, 0);
  }
  return call ? 0 : wait.wait();
}
