/*
 * Pins the three mappings to plain numbers instead of the enum names, so renumbering a result
 * breaks a test. Each test runs a table of inputs through one function and prints the input when a
 * row fails.
 */
#include "updater/session/keSessionResult.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }
} // namespace

TEST(SessionResult, StatusWordsAreWholeAndCaseSensitive)
{
  // A trailing space, lower case, a number as status, a missing member and an array as root must
  // all fail like a body that is not JSON.
  struct Case
  {
    const char *body;
    uint32_t result;
  } cases[] = {
    {R"({"status":"OK"})", 0},
    {R"({"status":"ok"})", 0xFFFF},
    {R"({"status":"OK "})", 0xFFFF},
    {R"({"status":1})", 0xFFFF},
    {R"({"status":"LOGINERROR"})", 3},
    {R"({"status":"2STEP"})", 18},
    {R"({"status":"2STEPERROR"})", 22},
    {R"({"status":"LOGININUSE"})", 6},
    {R"({"status":"NEED_2STEP"})", 32},
    {R"({"status":"FORBIDDEN"})", 8},
    {R"({"status":"ERROR"})", 0xFFFF},
    {R"({"other":"OK"})", 0xFFFF},
    {R"(["OK"])", 0xFFFF},
    {"not json", 0xFFFF},
    {"", 0xFFFF},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ke_parse_status_answer(bytes(c.body)), c.result) << c.body;
}

TEST(SessionResult, VersionWordsArePrefixes)
{
  // The default passed below is 0xFFFE, which no table word gives, so "no word matched" stays
  // distinct from ERROR's 0xFFFF. "ERRORS" still counts as ERROR, because only the beginning is
  // compared.
  struct Case
  {
    const char *body;
    uint32_t result;
  } cases[] = {
    {"DONE", 0},           {"NOITEMS", 5},        {"noitem", 0xFFFE}, {"LOGINERROR here", 3},
    {"ERRORS", 0xFFFF},    {"WRONG", 2},          {"EMPTY", 5},       {"ALREADY", 6},
    {"FORBIDDEN", 8},      {"FROZEN", 11},        {"1.2.3", 0xFFFE},  {"", 0xFFFE},
    {"d3:kepd7:version1:1ee", 0xFFFE},
  };
  for (const Case &c : cases)
  {
    auto b = bytes(c.body);
    EXPECT_EQ(ke_version_word_result(b.data(), b.size(), 0xFFFE), c.result) << c.body;
  }
}

TEST(SessionResult, TransportCodes)
{
  // The last four codes have no case of their own and check the default.
  const std::pair<int, uint32_t> cases[] = {{6, 24}, {28, 23}, {35, 27}, {60, 25}, {77, 26},
                                            {78, 5}, {22, 0xFFFF}, {42, 0xFFFF}, {7, 0xFFFF}, {0, 0xFFFF}};
  for (auto [code, result] : cases)
    EXPECT_EQ(ke_transport_result(code), result) << code;
}
