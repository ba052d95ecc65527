// Service answers through the account session's answer handlers, without network: the
// JSON status reader, and the version and manifest kinds fed a body as the HTTP layer
// would hand it over, each completing through a callback that releases its data.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "updater/session/keSessionAction.h"
#include "updater/session/keSessionResult.h"

namespace
{
class Sink : public IKestrun2Cb
{
public:
  void onResult(int32_t requestId, void *, uint32_t, void *data) override
  {
    if (!data)
      return;
    if (requestId == 26)
      static_cast<IKestrun2String *>(data)->release();
    else if (requestId == 9 || requestId == 32)
      static_cast<IKestrun2Binary *>(data)->release();
  }
};

template <typename A> void feed(KeSession *session, int slot, const std::vector<uint8_t> &body, Sink &sink)
{
  KeAsyncCall call{&sink, nullptr};
  A *action = nullptr;
  if (session->factory(slot, &call, action) != 0)
    return;
  action->begin();
  action->onSuccess("https://version.invalid/", body);
  action->onFinished("https://version.invalid/");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static KeSession *session = static_cast<KeSession *>(ke_create_session(nullptr));
  static Sink sink;
  std::vector<uint8_t> body(data, data + size);
  ke_parse_status_answer(body);
  ke_version_word_result(data, size, 0xFFFE);
  feed<KeSession::GetVersionAction>(session, 22, body, sink);
  feed<KeSession::CheckVersionAction>(session, 3, body, sink);
  feed<KeSession::GetKepAction>(session, 4, body, sink);
  feed<KeSession::CheckNewerKepAction>(session, 28, body, sink);
  return 0;
}
