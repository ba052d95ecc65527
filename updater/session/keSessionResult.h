// The account session's result codes and the tables that turn service answers and
// transport failures into them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum SessionResult : uint32_t
{
  KE_OK = 0,
  KE_BUSY = 1,
  KE_BAD_ARGS = 2,
  KE_LOGIN_REFUSED = 3,
  KE_NOT_LOGGED_IN = 4,
  KE_NO_ITEM = 5,
  KE_ALREADY = 6,
  KE_NOT_FOUND = 7,
  KE_FORBIDDEN = 8,
  KE_EXPIRED = 9,
  KE_NO_MONEY = 10,
  KE_FROZEN = 11,
  KE_FROZEN_REASON = 12,
  KE_NOT_OWNER = 13,
  KE_ERASED = 14,
  KE_PSN_UNKNOWN = 15,
  KE_PSN_RESTRICTED = 16,
  KE_NO_EULA = 17,
  KE_TWO_STEP = 18,
  KE_BAD_PAYMENT = 19,
  KE_TWO_STEP_ERROR = 22,
  KE_TIMED_OUT = 23,
  KE_NOT_RESOLVED = 24,
  KE_PEER_CERT = 25,
  KE_CA_FILE = 26,
  KE_TLS_FAILED = 27,
  KE_PAY_LIMIT = 28,
  KE_BAD_DOMAIN = 29,
  KE_WRONG_EMAIL = 30,
  KE_REGISTRATION_INCOMPLETE = 31,
  KE_NEED_TWO_STEP = 32,
  KE_RETRY = 33,
  KE_UPDATE = 34,
  KE_FAILED = 0xFFFF,
};

// The "status" word of a JSON answer: whole-text, case-sensitive match; no match gives
// the default.
uint32_t ke_status_word_result(const char *text, size_t length, uint32_t defaultResult);
// The plain-text answers of the update master: the first word the answer begins with
// gives its result; an empty answer or none of the words gives the default.
uint32_t ke_version_word_result(const uint8_t *data, size_t size, uint32_t defaultResult);
// The HTTP layer's transport code as a result.
uint32_t ke_transport_result(int code);
// A JSON answer body read through its "status" member; anything else is a failure.
uint32_t ke_parse_status_answer(const std::vector<uint8_t> &body);
