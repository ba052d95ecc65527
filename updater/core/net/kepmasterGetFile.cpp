// The version-service file fetch: question, download, hash check and retries.
#include "updater/core/net/kepmasterGetFile.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <stdio.h>

#include "updater/core/keLog.h"
#include "updater/core/keText.h"

std::atomic<int32_t> kepmasterDownloadTimeout{0};

namespace
{
const char *const NO_ITEM = "NOITEM";
const size_t HASH_LENGTH = 32;
const size_t MIN_URL_LENGTH = 5;
} // namespace

KepmasterGetFile::KepmasterGetFile(int32_t retryLimit) : KeFallbackRequest(std::string(), true), retryLimit(retryLimit) {}

KepmasterGetFile::KepmasterGetFile(int32_t retryLimit, const std::string &fallbackHost)
    : KeFallbackRequest(fallbackHost, true), retryLimit(retryLimit)
{
}

KepmasterGetFile::KepmasterGetFile(int32_t retryLimit, const std::vector<std::string> &hostList, const std::string &fallbackHost)
    : KeFallbackRequest(hostList, fallbackHost, true), retryLimit(retryLimit)
{
}

std::string KepmasterGetFile::md5Hex(const std::vector<uint8_t> &data)
{
  // EVP_MD5 fills 16 of these bytes, which become 32 digits. On failure the empty string can't
  // equal a 32-character expected hash, so it counts as a mismatch.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr))
    return std::string();
  return ke_to_hex(digest, size);
}

KepmasterGetFile::AnswerKind KepmasterGetFile::readAnswer(const std::vector<uint8_t> &answer, std::string &hash,
                                                          std::string &fileUrl)
{
  if (ke_bytes_start_with(answer.data(), answer.size(), NO_ITEM))
    return ANSWER_NO_ITEM;
  // Nothing trims a carriage return, so a hash line ending in "\r\n" has 33 characters and the
  // answer is unexpected.
  std::vector<std::string> lines = ke_split(std::string(answer.begin(), answer.end()), '\n');
  if (lines.size() >= 2)
  {
    hash = lines[0];
    fileUrl = lines[1];
  }
  // The length test adds to the prefix test: a bare "http" has the prefix but only 4 characters.
  if (hash.size() == HASH_LENGTH && fileUrl.size() >= MIN_URL_LENGTH && ke_starts_with(fileUrl.c_str(), "http"))
    return ANSWER_FILE;
  return ANSWER_UNEXPECTED;
}

KeHttp::HttpReqAsync *KepmasterGetFile::start()
{
  // One read of the atomic, so the test and the cast below see the same value. A negative setting
  // becomes 0.
  int32_t timeout = kepmasterDownloadTimeout;
  downloadTimeout = timeout > 0 ? uint32_t(timeout) : 0;
  return KeFallbackRequest::start();
}

void KepmasterGetFile::startDownload()
{
  // From here on the shared callbacks treat events as the download's, not the question's.
  downloading = true;
  // The download holds a reference of its own: the question's onFinished comes after
  // this and must not free the object under the running download.
  references.fetch_add(1);
  current = KeHttpManager::instance().getWithTotalTimeoutAsync(fileUrl, downloadTimeout, this);
}

void KepmasterGetFile::checkAnswer(const std::string &u, const std::vector<uint8_t> &answer)
{
  AnswerKind kind = readAnswer(answer, expectedHash, fileUrl);
  if (kind == ANSWER_NO_ITEM)
  {
    if (owner)
      owner->onError(u, ERROR_NO_ITEM);
    clear();
    return;
  }
  if (kind == ANSWER_FILE)
  {
    startDownload();
    return;
  }
  ke_log("Unexpected answer from %s", u.c_str());
  // downloading is still false, so this asks the next service host. The owner gets an error only
  // when no request could be started.
  if (KeFallbackRequest::nextHost())
    return;
  if (owner)
    owner->onError(u, ERROR_UNEXPECTED_ANSWER);
  clear();
}

void KepmasterGetFile::onSuccess(const std::string &u, const std::vector<uint8_t> &answer)
{
  if (!downloading)
  {
    checkAnswer(u, answer);
    return;
  }
  std::string hash = md5Hex(answer);
  if (hash == expectedHash)
  {
    // The headers were held back until the hash matched. An owner that refuses them gets neither
    // the body nor an error.
    if (owner && owner->onHeaders(u, fileHeaders))
      owner->onSuccess(u, answer);
    clear();
    return;
  }
  ke_log("%s hash %s doesn't match with %s", u.c_str(), hash.c_str(), expectedHash.c_str());
  nextHost();
}

void KepmasterGetFile::onError(const std::string &u, int32_t code)
{
  // An aborted or stopped download goes to the base class too, since a retry would restart a fetch
  // that was told to end.
  if (!downloading || code == KeHttp::ERROR_ABORTED || code == KeHttp::ERROR_STOPPED)
  {
    KeFallbackRequest::onError(u, code);
    return;
  }
  ke_log("An error %d occured (%s), retrying", code, curl_easy_strerror(CURLcode(code)));
  nextHost();
}

KeHttp::HttpReqAsync *KepmasterGetFile::nextHost()
{
  if (!downloading)
    return KeFallbackRequest::nextHost();
  // With retryLimit 5, the failures at attempts 0 to 4 each ask again and the sixth ends the
  // fetch, so 6 downloads can run.
  if (attempts >= retryLimit)
  {
    attempts++;
    if (owner)
      owner->onError(std::string(), ERROR_RETRIES_EXHAUSTED);
    clear();
    return nullptr;
  }
  attempts++;
  if (!fileUrl.empty())
    failedUrls.insert(fileUrl);
  // Keys are numbered afresh in set order. The set only grows, so each key from an earlier retry
  // is overwritten and no stale one remains.
  uint32_t index = 0;
  for (const std::string &failed : failedUrls)
  {
    char key[32];
    snprintf(key, sizeof(key), "ignore[%u]", index++);
    fields[key] = failed;
  }
  // Must come before start(), or the service's answer would be hashed as if it were the file.
  downloading = false;
  // The new question needs its own reference, as in startDownload(). It is taken back when nothing
  // started.
  references.fetch_add(1);
  KeHttp::HttpReqAsync *started = start();
  if (!started)
    references.fetch_sub(1);
  return started;
}

bool KepmasterGetFile::onHeaders(const std::string &, const std::map<std::string, std::string> &headers)
{
  // Only the download's headers are kept. Returning true lets the transfer go on, and the owner's
  // verdict is asked for in onSuccess().
  if (downloading)
    fileHeaders = headers;
  return true;
}

void KepmasterGetFile::onProgress(const std::string &u, int32_t percent, double ratio, double total)
{
  if (downloading && owner)
    owner->onProgress(u, percent, ratio, total);
}

void KepmasterGetFile::clear()
{
  downloading = true;
  KeFallbackRequest::clear();
}
