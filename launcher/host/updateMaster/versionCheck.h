// The launcher's two version questions: is a newer launcher offered by the update master
// service ("/launcher/version.php"), and does an installed game project differ from the
// version the session's version request serves. Answers arrive through IScriptCall, either
// an object of the caller's or, when the caller gives none, a blocking wait.
#pragma once

#include <string>
#include <vector>

#include "launcher/host/updateMaster/kepmasterFailbackCb.h"
#include "updater/core/kePath.h"
#include "updater/core/keSync.h"

// Receives one version answer: ok false when no answer could be had; value 1 for a
// newer (or differing) version, 0 for none.
class IScriptCall
{
public:
  virtual void result(bool ok, int value) = 0;

protected:
  ~IScriptCall() = default;
};

// The blocking adapter: stores the value of a good answer, 2 for a failed one.
class SyncScriptCall final : public IScriptCall
{
public:
  void result(bool ok, int value) override;
  // Waits without a time limit for the answer.
  int wait();

private:
  int value = 0; // written before done is set
  KeEvent done;
};

// With call, starts the question and returns 0; without, waits and returns 1 (newer), 0
// (the same) or 2 (no host answered).
int check_launcher_update(IScriptCall *call);

// With call, returns 0 and answers later, except for a project without a manifest: then
// call hears (true, 1) at once and 1 is returned. Without call, waits and returns 1, 0
// or 2. An empty folder or project returns 0 and answers nothing.
int check_game_update(const std::string &folder, const std::string &project, const std::string &tag, IScriptCall *call);

// Compares the numbers of two version texts: parts between dots, each counted by its
// first run of decimal digits (any length); a part without digits counts for nothing; a
// shorter list that agrees so far is the smaller. -1, 0 or 1.
int compareVersionStrings(const char *a, const char *b);

// The folder joined with the project name, its extension replaced by ".kep".
void kepManifestPath(KePath &out, const char *folder, const char *project);

// The launcher version request: exposed for tests and fuzzing. acceptAnswer refuses a body
// with no digit in it (an error page); onAnswer answers (true, 1) when the served version
// differs from ours in either direction.
class LauncherVersionRequest : public KepmasterFailbackCb
{
public:
  LauncherVersionRequest(const std::string &url, const KeHttpFields &fields, const std::vector<std::string> &fallbackHosts,
                         KeEvent *stopEvent, std::string localVersion, IScriptCall *call);
  void onFailed() override;
  bool acceptAnswer(const std::vector<uint8_t> &body) override;
  void onAnswer(const std::vector<uint8_t> &body) override;

  // The body as a version text: its bytes up to the first zero byte.
  static std::string answerText(const std::vector<uint8_t> &body);

protected:
  ~LauncherVersionRequest() override = default;

private:
  std::string localVersion;
  IScriptCall *call;
};
