// A downloader double that does nothing: every setting is dropped, no project is made.
// Test doubles derive from it and override only the calls they record or answer.
#pragma once

#include "updater/downloader/bt/kedLoader.h"

// Accepts the whole downloader interface and answers with fixed values, so code that configures a
// downloader can run with no session behind it. It holds no state, and calls may come in any
// order. A signature changed in the interface stops this class from compiling, because each method
// is marked override.
class NullDownloader : public IKestrun2Downloader
{
public:
  ~NullDownloader() override = default;

  // Does not delete the object: its lifetime stays with whoever created it, so a double can be a
  // local variable.
  void release() override {}
  // Returns false and leaves the caller's structure unwritten.
  bool getSessionStats(KedSessionStats *) override { return false; }
  void enableStatsd() override {}
  void addHttpSeed(const char *, int) override {}
  void addHighbandSeed(const char *) override {}
  void addForcedHttpSeed(const char *) override {}
  void setListenPortRange(int, int) override {}
  void addGlobalTrackers(const char *const *, unsigned) override {}
  void addLocalTrackers(const char *const *, unsigned) override {}
  void addSeederTrackers(const char *const *, unsigned) override {}
  void setSeedSpeeds(int, int) override {}
  void setForeignCdnTimeout(int) override {}
  void setHighbandCheckPeriod(unsigned) override {}
  void setSilentMode(bool) override {}
  void setSilentLimits(int, int) override {}
  void addForcedPeer(const char *, int) override {}
  void setDht(bool) override {}
  void setLsd(bool) override {}
  void setPeerExchange(bool) override {}
  void setMetadataExchange(bool) override {}
  void setReservedFlag(bool) override {}
  void setUtp(bool) override {}
  void setForceIncomingEncryption(bool) override {}
  void setForceOutgoingEncryption(bool) override {}
  void setAllowedEncryptionLevel(int) override {}
  void setPreferRc4(bool) override {}
  void setDownloadLimit(unsigned) override {}
  void setUploadLimit(unsigned) override {}
  // The callback is neither kept nor called.
  IKestrun2DownloaderProject *createProject(const char *, const char *, IKestrun2DownloaderProjectCB *) override
  {
    return nullptr;
  }
};
