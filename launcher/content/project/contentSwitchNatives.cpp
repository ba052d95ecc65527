// The downloader's network switches: each forwarded once to the launcher's downloader.
// Apart from the other content natives because the downloader's and the session's
// interfaces each declare a result-text class of the same name.
#include "launcher/host/natives/nativeArgs.h"
#include "launcher/host/natives/versionNatives.h"
#include "launcher/host/process/launcherVersionState.h"
#include "updater/downloader/bt/kedLoader.h"

using namespace nativeargs;

namespace
{
IKestrun2Downloader *downloader()
{
  return launcherVersionState().downloader.load();
}

int64_t arraySize(const Sdbind::Object &v)
{
  v.push();
  int64_t count = svm_get_size(v.getVM(), -1);
  svm_pop(v.getVM(), 1);
  return count;
}

int64_t forceHttpSeed(SDVM *vm)
{
  IKestrun2Downloader *d = downloader();
  Sdbind::Object seeds = value(vm, 2);
  if (!d)
    return 0;
  if (seeds.getType() == SDTYPE_STRING)
    d->addForcedHttpSeed(toText(seeds).c_str());
  else if (seeds.getType() == SDTYPE_ARRAY)
    for (int64_t i = 0, count = arraySize(seeds); i < count; i++)
      d->addForcedHttpSeed(toText(seeds.getSlotAt(i)).c_str());
  return 0;
}

int64_t forceAddPeer(SDVM *vm)
{
  std::string host;
  int32_t port = 0;
  if (!text(vm, 2, host) || !integer(vm, 3, port))
    return -1;
  IKestrun2Downloader *d = downloader();
  if (host.empty() || port == 0 || !d)
    return returnBool(vm, false);
  // The downloader reports no result of its own: a peer it is given counts as added.
  d->addForcedPeer(host.c_str(), port);
  return returnBool(vm, true);
}

template <void (IKestrun2Downloader::*set)(unsigned)> int64_t unsignedSwitch(SDVM *vm)
{
  int32_t v = 0;
  if (!integer(vm, 2, v))
    return -1;
  if (IKestrun2Downloader *d = downloader())
    (d->*set)(unsigned(v));
  return 0;
}

template <void (IKestrun2Downloader::*set)(bool)> int64_t boolSwitch(SDVM *vm)
{
  if (IKestrun2Downloader *d = downloader())
    (d->*set)(truth(vm, 2));
  return 0;
}

int64_t setForeignCdnTimeout(SDVM *vm)
{
  int32_t v = 0;
  if (!integer(vm, 2, v))
    return -1;
  if (IKestrun2Downloader *d = downloader())
    d->setForeignCdnTimeout(v);
  return 0;
}
} // namespace

void registerDownloaderSwitchNatives(SDVM *vm)
{
  struct Row
  {
    const char *name;
    NativeFunction function;
    int64_t params; // with `this`
  };
  static const Row rows[] = {
      {"forceHttpSeed", forceHttpSeed, 2},
      {"forceAddPeer", forceAddPeer, 3},
      {"setForeignCdnTimeout", setForeignCdnTimeout, 2},
      {"setDownloadLimit", unsignedSwitch<&IKestrun2Downloader::setDownloadLimit>, 2},
      {"setUploadLimit", unsignedSwitch<&IKestrun2Downloader::setUploadLimit>, 2},
      {"setDHT", boolSwitch<&IKestrun2Downloader::setDht>, 2},
      {"setPeerExchange", boolSwitch<&IKestrun2Downloader::setPeerExchange>, 2},
      {"setUTP", boolSwitch<&IKestrun2Downloader::setUtp>, 2},
  };
  for (const Row &row : rows)
    addRootNative(vm, row.name, row.function, row.params);
}
