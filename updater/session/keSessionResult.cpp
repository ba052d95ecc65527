/*
 * Turns the words and codes that services and the transport answer with into SessionResult
 * numbers. Two tables hold the words: JSON status words are compared whole, update master answers
 * by their beginning. The caller of either lookup chooses the result for no match;
 * ke_parse_status_answer() passes KE_FAILED, so an unreadable body and an unknown word end alike.
 */
#include "updater/session/keSessionResult.h"

#include <string.h>

#include <string>

#include "updater/core/keJson.h"

namespace
{
struct Word
{
  const char *word;
  uint32_t result;
};

// Order matters: the first match wins.
const Word statusWords[] = {
  {"OK", 0},          {"ERROR", 0xFFFF},     {"LOGINERROR", 3},  {"EXPIRED", 9},        {"NOMONEY", 10},
  {"NOITEM", 5},      {"FROZEN", 11},        {"NOTOWNER", 13},   {"ERASED", 14},        {"PSNUNKNOWN", 15},
  {"PSN_RESTRICTED", 16}, {"NOEULA", 17},    {"2STEP", 18},      {"BADPAYMENT", 19},    {"2STEPERROR", 22},
  {"ALREADY", 6},     {"PAYLIMIT", 28},      {"NOTFOUND", 7},    {"BADDOMAIN", 29},     {"WRONGEMAIL", 30},
  {"LOGININUSE", 6},  {"DOIINCOMPLETE", 31}, {"NEED_2STEP", 32}, {"RETRY", 33},         {"UPDATE", 34},
  {"FORBIDDEN", 8},
};

// Matched as prefixes, so a new word that begins with a listed one must stand before it. ERROR has
// its own row so that a caller with another default can tell it from an unknown answer.
const Word versionWords[] = {
  {"DONE", 0},     {"ERROR", 0xFFFF}, {"LOGINERROR", 3}, {"WRONG", 2}, {"EMPTY", 5},
  {"ALREADY", 6},  {"FORBIDDEN", 8},  {"FROZEN", 11},    {"NOITEM", 5},
};
} // namespace

uint32_t ke_status_word_result(const char *text, size_t length, uint32_t defaultResult)
{
  if (!text)
    return defaultResult;
  // The lengths are compared first, so text needs no terminator and "2STEP" does not match
  // "2STEPERROR".
  for (const Word &w : statusWords)
    if (strlen(w.word) == length && memcmp(w.word, text, length) == 0)
      return w.result;
  return defaultResult;
}

uint32_t ke_version_word_result(const uint8_t *data, size_t size, uint32_t defaultResult)
{
  if (!data || size == 0)
    return defaultResult;
  for (const Word &w : versionWords)
  {
    size_t n = strlen(w.word);
    if (size >= n && memcmp(data, w.word, n) == 0)
      return w.result;
  }
  return defaultResult;
}

uint32_t ke_transport_result(int code)
{
  // Code 0 also falls to the default and gives KE_FAILED, so call this only for a request that
  // failed.
  switch (code)
  {
  case 6:
    return KE_NOT_RESOLVED;
  case 28:
    return KE_TIMED_OUT;
  case 35:
    return KE_TLS_FAILED;
  case 60:
    return KE_PEER_CERT;
  case 77:
    return KE_CA_FILE;
  case 78:
    return KE_NO_ITEM;
  default:
    return KE_FAILED;
  }
}

uint32_t ke_parse_status_answer(const std::vector<uint8_t> &body)
{
  if (body.empty())
    return KE_FAILED;
  KeJson json;
  if (!json.parseBytes(body))
    return KE_FAILED;
  std::string status = json.root.get("status").toString();
  return ke_status_word_result(status.data(), status.size(), KE_FAILED);
}
