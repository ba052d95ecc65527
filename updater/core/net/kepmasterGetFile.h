// KepmasterGetFile: fetches one file by asking the version service for its MD5 hash
// and a download URL, downloading it and checking the hash; a failed or mismatching
// download asks again, naming the URLs that failed, up to a retry limit.
#pragma once

#include <stdint.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "updater/core/net/keFallbackRequest.h"

// Total time-out of the download in seconds (0 = none); copied at every start.
extern std::atomic<int32_t> kepmasterDownloadTimeout;

class KepmasterGetFile : public KeFallbackRequest
{
public:
  static constexpr int32_t ERROR_NO_ITEM = 78;
  static constexpr int32_t ERROR_UNEXPECTED_ANSWER = 101;
  static constexpr int32_t ERROR_RETRIES_EXHAUSTED = 102;

  explicit KepmasterGetFile(int32_t retryLimit);
  KepmasterGetFile(int32_t retryLimit, const std::string &fallbackHost);
  KepmasterGetFile(int32_t retryLimit, const std::vector<std::string> &hostList, const std::string &fallbackHost);
  ~KepmasterGetFile() override = default;

  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  void onProgress(const std::string &url, int32_t percent, double ratio, double total) override;
  bool onHeaders(const std::string &url, const std::map<std::string, std::string> &headers) override;
  // While downloading: the retry (a new question); while asking: the next service host.
  KeHttp::HttpReqAsync *nextHost() override;
  KeHttp::HttpReqAsync *start() override;
  void clear() override;
  virtual void checkAnswer(const std::string &url, const std::vector<uint8_t> &answer);

  enum AnswerKind
  {
    ANSWER_NO_ITEM,
    ANSWER_FILE,
    ANSWER_UNEXPECTED,
  };
  // Reads a service answer: "NOITEM..." or the hash line and the URL line. hash and
  // fileUrl keep their values when the answer has fewer than two lines.
  static AnswerKind readAnswer(const std::vector<uint8_t> &answer, std::string &hash, std::string &fileUrl);
  // 32 lower-case hexadecimal digits.
  static std::string md5Hex(const std::vector<uint8_t> &data);

  uint32_t downloadTimeout = 0;
  int32_t retryLimit;
  int32_t attempts = 0;
  std::atomic<bool> downloading{false};
  std::map<std::string, std::string> fileHeaders;
  std::string fileUrl;
  std::string expectedHash;
  std::set<std::string> failedUrls;

private:
  void startDownload();
};
