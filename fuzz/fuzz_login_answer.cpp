// The login answer parser through the login actions, without network: every body goes
// to the kinds with their own answer handling, then the user information is read from
// whatever state an accepted answer left.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "updater/core/keOwned.h"
#include "updater/session/keSessionRequests.h"

namespace
{
// Receives the results of all the actions run here and tells the type behind the untyped data
// pointer from the dynamic type of the action. The two handled kinds pass data that the sink has
// to release.
class Sink : public IKestrun2Cb
{
public:
  void onResult(int32_t, void *action, uint32_t, void *data) override
  {
    if (!data)
      return;
    auto *a = static_cast<KeSession::AsyncAction *>(action);
    if (dynamic_cast<KeSession::GetTwoStepCodeAction *>(a))
      static_cast<IKestrun2String *>(data)->release();
    else if (dynamic_cast<KeSession::BasicUserinfoAction *>(a))
    {
      KeOwned<IKestrun2UserInfo> info(static_cast<IKestrun2UserInfo *>(data));
      KeOwned<IKestrun2Strings> tags(info->getTags());
      // The bound is inclusive, so get() is also asked for the index equal to count(): with no
      // tags it is still called once, with 0.
      for (uint32_t i = 0; i <= tags->count(); i++)
        tags->get(i);
      // Gives the tags up before the meta walk, while info is still held.
      tags.reset();
      info->rewindMeta();
      const char *k, *v;
      while (info->nextMeta(&k, &v))
      {
      }
    }
  }
};

// Plays the network's part for one action: begin, a success carrying the body, then the finish. A
// slot whose factory call fails is skipped, since action may still be null.
template <typename A> void feed(KeSession *session, int slot, const std::vector<uint8_t> &body, Sink &sink)
{
  KeAsyncCall call{&sink, nullptr};
  A *action = nullptr;
  if (session->factory(slot, &call, action) != 0)
    return;
  action->begin();
  action->onSuccess("https://auth.invalid/", body);
  action->onFinished("https://auth.invalid/");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Built once and kept for the whole process, so session state left by one input is still there
  // for the next.
  static KeSession *session = [] {
    auto *s = static_cast<KeSession *>(ke_create_session(nullptr));
    s->setIntOption(37, 1);
    return s;
  }();
  static Sink sink;
  std::vector<uint8_t> body(data, data + size);
  feed<KeSession::LoginAction>(session, 0, body, sink);
  feed<KeSession::TwoStepLoginAction>(session, 19, body, sink);
  feed<KeSession::PsnLoginAction>(session, 16, body, sink);
  feed<KeSession::XboxLoginAction>(session, 31, body, sink);
  feed<KeSession::NSwitchLoginAction>(session, 35, body, sink);
  feed<KeSession::HarveltLoginAction>(session, 41, body, sink);
  feed<KeSession::PallmiLoginAction>(session, 46, body, sink);
  feed<KeSession::GetTwoStepCodeAction>(session, 29, body, sink);
  KeAsyncCall call{&sink, nullptr};
  // Its result reaches the sink's BasicUserinfoAction branch, which reads the tags and meta.
  session->getBasicUserInfoAsync(&call);
  return 0;
}
