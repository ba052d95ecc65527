// The platform-store receipts without network: the input up to its first zero byte is
// the receipt that GooglePurchase reads its product id and purchase token from, the
// rest is the service's answer fed to the Google, Huawei and Apple purchase kinds.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "updater/core/keOwned.h"
#include "updater/session/keSessionRequests.h"

namespace
{
class Sink : public IKestrun2Cb
{
public:
  void onResult(int32_t, void *, uint32_t, void *data) override
  {
    if (!data)
      return;
    if (apple)
    {
      static_cast<IKestrun2String *>(data)->release();
      return;
    }
    KeOwned<IKestrun2GooglePurchaseInfo> info(static_cast<IKestrun2GooglePurchaseInfo *>(data));
    // Read to their ends, so that a text without its zero byte shows.
    length += strlen(info->productId()) + strlen(info->purchaseToken());
  }
  bool apple = false;
  size_t length = 0;
};

template <typename A> void feed(KeSession *session, int slot, const std::string &receipt,
                                const std::vector<uint8_t> &body, Sink &sink)
{
  KeAsyncCall call{&sink, nullptr};
  A *action = nullptr;
  if (session->factory(slot, &call, action) != 0)
    return;
  action->begin();
  sink.apple = std::is_same_v<A, KeSession::ApplePurchaseAction>;
  if constexpr (std::is_base_of_v<KeSession::GooglePurchaseAction, A>)
    ke_session::read_receipt(receipt, action->productId, action->purchaseToken);
  action->onSuccess("https://api.invalid/", body);
  action->onFinished("https://api.invalid/");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static KeSession *session = [] {
    auto *s = static_cast<KeSession *>(ke_create_session(nullptr));
    s->flags |= 1;
    return s;
  }();
  static Sink sink;
  const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, size));
  size_t receiptSize = zero ? size_t(zero - data) : size;
  std::string receipt(reinterpret_cast<const char *>(data), receiptSize);
  std::vector<uint8_t> body(zero ? zero + 1 : data + size, data + size);
  feed<KeSession::GooglePurchaseAction>(session, 49, receipt, body, sink);
  feed<KeSession::HuaweiPurchaseAction>(session, 56, receipt, body, sink);
  feed<KeSession::ApplePurchaseAction>(session, 51, receipt, body, sink);
  return 0;
}
