// A downloader double that records, one line per call, what the CDN configuration
// installs into it.
#pragma once

#include <string>
#include <vector>

#include "launcher/content/project/nullDownloaderTestUtil.h"

// Stands in for the downloader in tests and turns each configuration call into one line of text in
// a shared list. Because the lines keep the order of the calls, comparing the whole list checks
// the arguments, the order and the absence of extra calls at once. The addresses are copied into
// the lines, so the record stays valid after the configuration is gone.
class RecordingDownloader final : public NullDownloader
{
public:
  std::vector<std::string> calls;

  void addHttpSeed(const char *url, int tier) override
  {
    calls.push_back("seed " + std::string(url) + " " + std::to_string(tier));
  }
  void addHighbandSeed(const char *url) override { calls.push_back("highband " + std::string(url)); }
  void addForcedHttpSeed(const char *url) override { calls.push_back("forced " + std::string(url)); }
  void addGlobalTrackers(const char *const *urls, unsigned count) override { list("global", urls, count); }
  void addLocalTrackers(const char *const *urls, unsigned count) override { list("local", urls, count); }
  void addSeederTrackers(const char *const *urls, unsigned count) override { list("seeder", urls, count); }
  void setSeedSpeeds(int minimal, int desired) override
  {
    calls.push_back("speeds " + std::to_string(minimal) + " " + std::to_string(desired));
  }
  void setHighbandCheckPeriod(unsigned seconds) override { calls.push_back("hb " + std::to_string(seconds)); }
  void setSilentLimits(int download, int connections) override
  {
    calls.push_back("silent " + std::to_string(download) + " " + std::to_string(connections));
  }

private:
  void list(const char *kind, const char *const *urls, unsigned count)
  {
    std::string line = kind;
    for (unsigned i = 0; i < count; i++)
      line += " " + std::string(urls[i]);
    calls.push_back(line);
  }
};
