// The version and manifest requests of the update master service, and their fronts.
#include "updater/core/keFiles.h"
#include "updater/session/keSessionAction.h"
#include "updater/session/keSessionResult.h"

namespace
{
// No version word matched; never leaves this file.
constexpr uint32_t kNoWord = 0xFFFE;

// 0 stands for "DONE", kNoWord for a body that is no status word and thus real content, and
// another value for another matched word.
uint32_t wordOf(const std::vector<uint8_t> &body) { return ke_version_word_result(body.data(), body.size(), kNoWord); }

std::string endpoint(KeSession *session, int row)
{
  KeMutexLock guard(&session->lock);
  return session->endpoints[row];
}
} // namespace

// An empty tag is left out. Timeouts of 0 or less are passed as 0, since casting -1 directly would
// give 4294967295.
bool KeSession::GetVersionAction::build(const std::string &project, const std::string &tag, int32_t connect,
                                        int32_t total)
{
  begin();
  KeHttpFields fields;
  fields["proj"] = project;
  if (!tag.empty())
    fields["tag"] = tag;
  return launchGetWithTimeouts(endpoint(session, 22), fields, connect > 0 ? uint32_t(connect) : 0,
                               total > 0 ? uint32_t(total) : 0);
}

void KeSession::GetVersionAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  // "DONE" is a success without a version: the text is empty.
  uint32_t word = wordOf(body);
  if (word != kNoWord && word != 0)
    finish(word, nullptr);
  else
    finish(0, new KeSessionString(word == 0 ? std::string() : std::string(body.begin(), body.end())),
           ke_drop_session_string);
}

// Remembers the manifest path for onSuccess(), which reads the local version once the answer is
// there. Unlike GetVersionAction it sends the tag even when empty.
bool KeSession::CheckVersionAction::build(const KePath &path, const std::string &project, const std::string &tag)
{
  manifest = path;
  begin();
  KeHttpFields fields;
  fields["proj"] = project;
  fields["tag"] = tag;
  return launchGet(endpoint(session, 22), fields);
}

// Tests for inequality, not for order: a server version older than the local one also counts as
// different.
void KeSession::CheckVersionAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  uint32_t word = wordOf(body);
  if (word != kNoWord && word != 0)
  {
    finish(word, nullptr);
    return;
  }
  // "DONE" stands for the empty server version.
  std::string server = word == 0 ? std::string() : std::string(body.begin(), body.end());
  std::string local = readLocalKepVersion(manifest);
  bool differ = local != server;
  // The data only tells that the versions differ; it lives for the callback alone.
  bool flag = true;
  finish(0, differ ? &flag : nullptr);
  // `flag` ends with this function, so a pointer to it must not stay in `data`. The value 1 serves
  // as a non-null mark; startCheckVersion() compares it with null and does not read through it.
  if (data == &flag)
    data = reinterpret_cast<void *>(uintptr_t(1));
}

// While a fetch exists it handles the requests, so the cancel goes there. The mutex keeps
// startKepFetch() from creating or deleting it meanwhile.
void KeSession::KepmasterAction::cancel()
{
  KeMutexLock guard(&handleMutex);
  if (fetch)
    fetch->cancel();
  else
    AsyncHttpAction::cancel();
}

// Unlike in the version requests, "DONE" finishes here with result 0 and no data, just as another
// matched word finishes with its own result. An empty body is a failure.
void KeSession::KepmasterAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  uint32_t word = wordOf(body);
  if (word != kNoWord)
    finish(word, nullptr);
  else if (body.empty())
    finish(0xFFFF, nullptr);
  else
    finish(0, new KeBinary(body), ke_drop_binary);
}

bool KeSession::KepmasterAction::startKepFetch(const std::string &url, const KeHttpFields &fields)
{
  std::vector<std::string> hosts;
  std::string address;
  {
    // This scope closes before the handle mutex is taken, because the session lock must not be
    // requested under it. Without the fallback switch the address stays empty.
    KeMutexLock guard(&session->lock);
    hosts = session->kepmasterHosts;
    if (session->useKepmasterFallback)
      address = session->kepmasterFallbackAddress;
  }
  KeMutexLock guard(&handleMutex);
  fetch = new KepmasterGetFile(5, hosts, address);
  // `fetch` is set before get() and under the mutex, so a cancel() from another thread finds it
  // either started or gone.
  KepmasterGetFile *f = fetch;
  if (!f->get(url, fields, this))
  {
    // A fetch that did not start is removed here, so that cancel() falls back to the base class,
    // and `done` releases the waiter.
    delete f;
    fetch = nullptr;
    done.set();
    return false;
  }
  return true;
}

bool KeSession::GetKepAction::build(const std::string &project, const std::string &tag)
{
  begin();
  KeHttpFields fields;
  // Moved in as a std::string: gcc 12 at -O3 misreads the inlined assign of a one-byte literal as an overlapping copy.
  fields["consist"] = std::string("1");
  fields["proj"] = project;
  fields["tag"] = tag;
  return startKepFetch(endpoint(session, 4), fields);
}

// A missing manifest is no error here: the version is sent empty. startCheckVersion() returns 7 in
// that case.
bool KeSession::CheckNewerKepAction::build(const KePath &path, const std::string &project, const std::string &tag)
{
  begin();
  KeHttpFields fields;
  fields["proj"] = project;
  fields["tag"] = tag;
  fields["ver"] = ke_file_exists(path) ? readLocalKepVersion(path) : std::string();
  return startKepFetch(endpoint(session, 28), fields);
}

// ---------------------------------------------------------------------------------
// Fronts

namespace
{
std::string text(const char *t) { return t ? std::string(t) : std::string(); }
} // namespace

// Without a manifest it returns 7 before an action exists. When blocking, `call` is not handed on
// and `*out` is written only on result 0: true for non-null data, which means the versions differ.
uint32_t KeSession::startCheckVersion(const char *folder, const char *project, const char *tag, KeAsyncCall *call,
                                      bool *out, bool blocking)
{
  KePath manifest = manifestPath(folder, project);
  if (!ke_file_exists(manifest))
    return 7;
  CheckVersionAction *a = nullptr;
  if (uint32_t r = factory(3, blocking ? nullptr : call, a))
    return r;
  bool started = a->build(manifest, project, text(tag));
  if (!blocking)
    return runAsync(a, started, call);
  void *data = nullptr;
  uint32_t r = runBlocking(a, started, &data);
  if (r == 0)
    *out = data != nullptr;
  return r;
}

// The blocking form hands `out` on and ignores `call`; the other form leaves `out` alone.
uint32_t KeSession::startGetKep(const char *project, const char *tag, KeAsyncCall *call, IKestrun2Binary **out,
                                bool blocking)
{
  GetKepAction *a = nullptr;
  if (uint32_t r = factory(4, blocking ? nullptr : call, a))
    return r;
  bool started = a->build(project, text(tag));
  return blocking ? runBlocking(a, started, reinterpret_cast<void **>(out)) : runAsync(a, started, call);
}

uint32_t KeSession::startCheckNewerKep(const char *folder, const char *project, const char *tag, KeAsyncCall *call,
                                       IKestrun2Binary **out, bool blocking)
{
  KePath manifest = manifestPath(folder, project);
  CheckNewerKepAction *a = nullptr;
  if (uint32_t r = factory(28, blocking ? nullptr : call, a))
    return r;
  bool started = a->build(manifest, project, text(tag));
  return blocking ? runBlocking(a, started, reinterpret_cast<void **>(out)) : runAsync(a, started, call);
}

// Both timeouts are copied in one lock scope before the action is created, so a later change does
// not reach this request.
uint32_t KeSession::startGetVersion(const char *project, const char *tag, KeAsyncCall *call, IKestrun2String **out,
                                    bool blocking)
{
  int32_t connect, total;
  {
    KeMutexLock guard(&lock);
    connect = versionConnectTimeout;
    total = versionTotalTimeout;
  }
  GetVersionAction *a = nullptr;
  if (uint32_t r = factory(22, blocking ? nullptr : call, a))
    return r;
  bool started = a->build(project, text(tag), connect, total);
  return blocking ? runBlocking(a, started, reinterpret_cast<void **>(out)) : runAsync(a, started, call);
}
