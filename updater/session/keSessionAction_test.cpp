/*
 * Exercises the action slots through a real session: which code a request gets when its slot is
 * busy, the login is missing or an argument is refused, and when a finished action leaves its
 * slot. SlowAction stands in for a network request and Recorder keeps what the client's callback
 * receives. Most tests call the session's fronts and then look straight at its slot array. The
 * last test covers options held in process-wide objects, so it has to put them back for the tests
 * that follow.
 */
#include "updater/session/keSessionAction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/testUtil.h"
#include "updater/core/keClock.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/core/net/keHttp.h"
#include "updater/core/net/kepmasterGetFile.h"
#include "updater/session/keSessionSettings.h"

using namespace testutil;

namespace
{
struct Record
{
  int32_t requestId;
  void *action;
  uint32_t result;
  std::string data; // the bytes of a KeBinary or KeSessionString, released here
  bool hadData;
};

// Keeps every completion; releases the data the way its kind hands it out.
class Recorder : public IKestrun2Cb
{
public:
  // With binary false the data is only noted as present; it is neither read nor released here.
  explicit Recorder(bool binary = true) : binary(binary) {}
  void onResult(int32_t requestId, void *action, uint32_t result, void *data) override
  {
    Record r{requestId, action, result, {}, data != nullptr};
    if (data && binary)
    {
      auto *b = static_cast<IKestrun2Binary *>(data);
      r.data.assign(reinterpret_cast<const char *>(b->data()), b->size());
      b->release();
    }
    // SlowAction completes on its own thread, so the list is locked here and copied under the same
    // lock in all().
    std::lock_guard<std::mutex> g(mutex);
    records.push_back(r);
  }
  std::vector<Record> all()
  {
    std::lock_guard<std::mutex> g(mutex);
    return records;
  }
  bool binary;
  std::mutex mutex;
  std::vector<Record> records;
};

// A kind whose request is slow: it ends only when cancelled (or told to), from another
// thread, a little later, with the callback before the done event.
class SlowAction final : public KeSession::LocalAction
{
public:
  using LocalAction::LocalAction;
  // The worker still uses this action when it sets done, and a woken thread may delete the action
  // at once. Joining keeps the members alive until the worker has left; destroying a joinable
  // std::thread would also terminate the process.
  ~SlowAction() override
  {
    if (worker.joinable())
      worker.join();
  }
  void cancel() override { end(0xFFFF); }
  void end(uint32_t code)
  {
    // Only the first call starts a worker. Test code and cancel can both come here, and assigning
    // to a std::thread that is still joinable terminates the process.
    if (ending.exchange(true))
      return;
    worker = std::thread(
      [this, code]
      {
        // The delay keeps the action running after cancel has returned, which lets the release
        // test see the session wait for it.
        ke_sleep_ms(250);
        finish(code, nullptr);
        done.set();
      });
  }
  std::atomic<bool> ending{false};
  std::thread worker;
};

// The value is pasted into the script as a Python expression, so callers pass dict literals. A
// failed ASSERT leaves only this helper; the calling test is marked failed but carries on.
void writeManifest(const std::string &path, const std::string &pythonValue)
{
  auto r = run_python("import sys, libtorrent as lt\nopen(sys.argv[1], 'wb').write(lt.bencode(" + pythonValue + "))",
                      {path});
  ASSERT_EQ(r.exitCode, 0);
}

class ActionTest : public ::testing::Test
{
protected:
  // The cast to the concrete class gives the tests access to factory, flags and the slots.
  void SetUp() override { session = static_cast<KeSession *>(ke_create_session(nullptr)); }
  void TearDown() override
  {
    if (session)
      session->release();
  }
  TempDir dir;
  KeSession *session = nullptr;
};
} // namespace

// factory reaps first, then looks at the slot, then at the login. Slot 2 is therefore filled while
// bit 0 of flags is set, and the bit is cleared afterwards: the same request answers 1 while the
// slow action runs and 4 once it has been reaped.
TEST_F(ActionTest, BusyBeforeNotLoggedInAndReaping)
{
  SlowAction *slow = nullptr;
  KeAsyncCall call;
  ASSERT_EQ(session->factory(2, &call, slow), 4u); // PurchCount needs a login
  session->flags = 1;
  ASSERT_EQ(session->factory(2, &call, slow), 0u);
  slow->begin();
  session->flags = 0;
  // Busy is told before not-logged-in, also for the blocking fronts.
  int32_t count = 0;
  EXPECT_EQ(session->getPurchaseCount("item", &count), 1u);
  EXPECT_EQ(session->getPurchaseCountAsync("item", &call), 1u);
  // This kind's own slot is free, so the request gets as far as the login check.
  EXPECT_EQ(session->purchaseItem("item", 1), 4u);
  slow->end(0);
  while (!slow->done.wait(-1))
  {
  }
  // Finishing does not empty the slot; the action stays there until some factory call finds it
  // started and done.
  EXPECT_EQ(session->actions[2], slow);
  // The next request of any kind reaps it.
  EXPECT_EQ(session->getPurchaseCount("item", &count), 4u);
  EXPECT_EQ(session->actions[2], nullptr);
}

// The constructor leaves done set, so done alone cannot tell an idle action from a finished one.
// Reaping also asks for started, which only begin sets, and so an action still being prepared
// survives requests of other kinds.
TEST_F(ActionTest, NeverStartedActionIsNotReaped)
{
  SlowAction *idle = nullptr;
  KeAsyncCall call;
  ASSERT_EQ(session->factory(29, &call, idle), 0u);
  EXPECT_TRUE(idle->done.isSet());
  session->getTokenText(nullptr);
  IKestrun2UserInfo *info = nullptr;
  EXPECT_EQ(session->getBasicUserInfo(&info), 4u); // reaps nothing, then needs a login
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(session->actions[29], idle);
  // Nothing will ever complete this action, so the test takes it out of its slot and deletes it
  // itself.
  session->dropAction(idle);
}

// Requests that fail before they start report through the return value alone: the callback stays
// silent and no slot remains occupied. 0xFFFF comes from an action that was created and then
// dropped, 2 and 4 from refusals.
TEST_F(ActionTest, RequestNotStartedFreesTheSlot)
{
  Recorder rec;
  KeAsyncCall call{&rec, nullptr};
  // Without a pending two-step login the code request starts nothing.
  EXPECT_EQ(session->getTwoStepCodeAsync(&call), 0xFFFFu);
  EXPECT_EQ(session->actions[29], nullptr);
  std::string code = "kept";
  EXPECT_EQ(session->getTwoStepCodeText(&code), 0xFFFFu);
  // A failed request leaves the caller's string as it was.
  EXPECT_EQ(code, "kept");
  EXPECT_EQ(session->tokenLoginAsync("", &call), 2u);
  EXPECT_EQ(session->tokenLoginAsync("tok", nullptr), 2u);
  EXPECT_EQ(session->login("name", "", 0, nullptr), 2u);
  EXPECT_EQ(session->guestLogin("123456789", nullptr, false), 2u);
  EXPECT_EQ(session->guestLogin("1234567890", nullptr, false), 2u);
  EXPECT_EQ(session->renewJwt(), 4u);
  EXPECT_EQ(session->renewToken(), 4u);
  EXPECT_EQ(session->getTwoStepCodeAsync(&call), 0xFFFFu);
  EXPECT_EQ(session->buyGold(0), 2u);
  const char *tags[] = {"a", "", "b"};
  EXPECT_EQ(session->tagUserList(tags, 3), 2u);
  EXPECT_TRUE(rec.all().empty());
  for (int i = 0; i < KeSession::kSlotCount; i++)
    EXPECT_EQ(session->actions[i], nullptr) << i;
}

// The return value and the callback's result can differ: the web login returns 0xFFFF while its
// callback is given 2. Four calls leave two records, since the blocking forms have no callback to
// report to.
TEST_F(ActionTest, RefusedKindsCallBackAndStayFree)
{
  Recorder rec;
  KeAsyncCall call{&rec, nullptr};
  KeLogCapture log;
  EXPECT_EQ(session->quorvixLoginAsync(&call), 0xFFFFu);
  EXPECT_EQ(session->webLogin("web"), 0xFFFFu);
  EXPECT_EQ(session->webLoginAsync("web", &call), 0xFFFFu);
  // Repeated to show that the earlier refusals left the slot free; a busy one would answer 1.
  EXPECT_EQ(session->webLogin("web"), 0xFFFFu);
  auto r = rec.all();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].requestId, 25);
  EXPECT_EQ(r[0].result, 0xFFFFu);
  EXPECT_EQ(r[1].requestId, 42);
  EXPECT_EQ(r[1].result, 2u);
  EXPECT_TRUE(log.contains("In-browser web auth not implemented on this platform"));
  EXPECT_EQ(session->actions[21], nullptr);
  EXPECT_EQ(session->actions[39], nullptr);
}

// The action is completed inside the call itself, so the record can be read without waiting.
TEST_F(ActionTest, GetKepVersionIsLocalAndCallsBackFirst)
{
  std::string folder = dir.path();
  writeManifest(dir.file("game.kep"), "{'kep': {'version': '1.2.3'}}");
  // An integer version is handed out as its decimal text, here "42".
  writeManifest(dir.file("num.kep"), "{'kep': {'version': 42}}");
  writeManifest(dir.file("none.kep"), "{'kep': {'other': 1}}");
  Recorder rec;
  KeAsyncCall call{&rec, nullptr};
  EXPECT_EQ(session->getKepVersionAsync(folder.c_str(), "game", &call), 0u);
  auto r = rec.all();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].requestId, 10);
  EXPECT_EQ(r[0].result, 0u);
  EXPECT_EQ(r[0].data, "1.2.3");
  // finish passes the action to the callback and runAsync then stores the same pointer in the
  // call, so a client can match the two.
  EXPECT_EQ(r[0].action, call.action);
  IKestrun2Binary *out = nullptr;
  // A project name with an extension has it replaced.
  EXPECT_EQ(session->getKepVersion(folder.c_str(), "num.exe", &out), 0u);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out->data()), out->size()), "42");
  out->release();
  out = nullptr;
  // A manifest without a version and a manifest that does not exist both end in 7, and out stays
  // null because it is written only on result 0.
  EXPECT_EQ(session->getKepVersion(folder.c_str(), "none", &out), 7u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(session->getKepVersion(folder.c_str(), "missing", &out), 7u);
  EXPECT_EQ(session->getKepVersion(folder.c_str(), "", &out), 2u);
  EXPECT_EQ(session->getKepVersion(folder.c_str(), "game", nullptr), 2u);
  EXPECT_EQ(session->actions[5], nullptr); // the blocking form emptied its slot
  bool flag = false;
  EXPECT_EQ(session->checkVersion(folder.c_str(), "missing", &flag), 7u);
  EXPECT_EQ(session->checkVersionTagAsync(folder.c_str(), "game", "", &call), 2u);
  // Neither the blocking calls nor the refused asynchronous one added a record.
  EXPECT_EQ(rec.all().size(), 1u);
}

TEST_F(ActionTest, AsyncDataWithoutCallbackIsReleased)
{
  writeManifest(dir.file("game.kep"), "{'kep': {'version': '7'}}");
  KeAsyncCall call; // no callback: the KeBinary reaches nobody and must not leak
  EXPECT_EQ(session->getKepVersionAsync(dir.path().c_str(), "game", &call), 0u);
  // The asynchronous form leaves the finished action in its slot, so it can be read here as long
  // as no further request reaps it.
  auto *a = static_cast<KeSession::AsyncAction *>(call.action);
  EXPECT_EQ(a->result, 0u);
  EXPECT_EQ(a->data, nullptr);
}

// begin makes the action count as running, so release has to cancel it and wait. The result 0xFFFF
// comes from SlowAction's cancel. The log names the slot, 3, while the callback gets the request
// id of that kind, 8.
TEST_F(ActionTest, ReleaseStopsAndWaitsForActiveActions)
{
  SlowAction *slow = nullptr;
  Recorder rec;
  KeAsyncCall call{&rec, nullptr};
  ASSERT_EQ(session->factory(3, &call, slow), 0u);
  slow->begin();
  KeLogCapture log;
  session->release();
  // Keeps TearDown from releasing the session a second time.
  session = nullptr;
  EXPECT_TRUE(log.contains("Action 3 is active, stop it"));
  EXPECT_TRUE(log.contains("Action 3 is still active, waiting more"));
  // No wait is needed: release returns only after the callback has run.
  auto r = rec.all();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].requestId, 8);
  EXPECT_EQ(r[0].result, 0xFFFFu);
}

TEST_F(ActionTest, ProcessWideOptions)
{
  KeHttpManager &m = KeHttpManager::instance();
  // One option reaches three places: the shared HTTP manager and two timeouts of this session.
  EXPECT_EQ(session->setIntOption(1, 30), 0u);
  EXPECT_EQ(m.connectTimeout, 30u);
  EXPECT_EQ(session->requestConnectTimeout, 30);
  EXPECT_EQ(session->versionConnectTimeout, 30);
  EXPECT_EQ(session->setIntOption(2, 60), 0u);
  EXPECT_EQ(m.totalTimeout, 60u);
  EXPECT_EQ(session->versionTotalTimeout, 60);
  EXPECT_EQ(session->setIntOption(5, 1), 0u);
  EXPECT_TRUE(m.verbose);
  EXPECT_EQ(session->setIntOption(30, 12), 0u);
  EXPECT_EQ(kepmasterDownloadTimeout.load(), 12);
  const char *servers[] = {"127.0.0.1:5353", "127.0.0.1:5353", "::1"};
  EXPECT_EQ(session->setListOption(15, servers, 3), 0u);
  // The servers are kept as a set, so three entries with one duplicate become two.
  EXPECT_EQ(m.dnsServers, (std::set<std::string>{"127.0.0.1:5353", "::1"}));
  const char *holey[] = {"127.0.0.2", ""};
  EXPECT_EQ(session->setListOption(15, holey, 2), 2u);
  // The refused list changed nothing: the two earlier servers are still there and the filled entry
  // of the new list was not added.
  EXPECT_EQ(m.dnsServers.size(), 2u);
  const char *pairs[] = {"*", "/ca.pem", "", "/x.pem", "h.test", "/h.pem"};
  // Entries are read as host and path pairs, so an odd count is refused before anything is stored.
  EXPECT_EQ(session->setListOption(14, pairs, 3), 2u);
  EXPECT_TRUE(m.caFiles.empty());
  EXPECT_EQ(session->setListOption(14, pairs, 4), 2u);
  // Pairs are stored one by one: the "*" pair went in before the empty host stopped the call, and
  // "h.test" was not reached.
  EXPECT_EQ(m.caFiles.size(), 1u);
  EXPECT_EQ(m.caFiles["*"], KePath("/ca.pem"));
  const char *nullPath[] = {"n.test", nullptr};
  EXPECT_EQ(session->setListOption(14, nullPath, 2), 0u);
  EXPECT_EQ(m.caFiles["n.test"], KePath());
  // A client name becomes the user-agent suffix of the whole process.
  ke_create_session("Client 1")->release();
  EXPECT_EQ(m.userAgentSuffix, "Client 1");
  ke_create_session("")->release();
  // An empty client name leaves the earlier suffix in place, which has also outlived the session
  // that set it.
  EXPECT_EQ(m.userAgentSuffix, "Client 1");
  // Back to the defaults for the other tests.
  m.connectTimeout = 15;
  m.totalTimeout = 0;
  m.verbose = false;
  m.dnsServers.clear();
  m.caFiles.clear();
  m.userAgentSuffix.clear();
  kepmasterDownloadTimeout = 0;
}
