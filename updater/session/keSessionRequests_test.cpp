/*
 * Checks the request kinds without a network: the address builders, the receipt reader, the
 * renewal body and the parsing of login answers. The builders are static or free functions, so
 * their output is compared with literal text, or with what Python computes or reads back. Login
 * answers need a real session: answer() takes an action from the factory, feeds it a body as a
 * finished request would, and returns the result it ends with. The expiry test then reads the
 * token's expiry back from that same session.
 */
#include "updater/session/keSessionRequests.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include "testing/testUtil.h"
#include "updater/session/keUserInfo.h"

using namespace testutil;

TEST(SessionRequests, HarveltLoginUrlAddsTheChannelOnce)
{
  // An empty channel leaves the address alone, and so does a channelcode it already names. The
  // separator depends on the address: "?" when there is no query, "&" after "x=1", nothing after a
  // bare trailing "?". The value is form-encoded, so "a&b c/" becomes "a%26b+c%2f", with
  // lower-case hex digits.
  struct Case
  {
    const char *url;
    const char *channel;
    const char *result;
  } cases[] = {
    {"https://a.test/login.php", "", "https://a.test/login.php"},
    {"https://a.test/login.php", "c1", "https://a.test/login.php?channelcode=c1"},
    {"https://a.test/login.php?x=1", "c1", "https://a.test/login.php?x=1&channelcode=c1"},
    {"https://a.test/login.php?", "c1", "https://a.test/login.php?channelcode=c1"},
    {"https://a.test/l?channelcode=z", "c1", "https://a.test/l?channelcode=z"},
    {"https://a.test/login.php", "a&b c/", "https://a.test/login.php?channelcode=a%26b+c%2f"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ke_session::harvelt_login_url(c.url, c.channel), c.result) << c.url << " " << c.channel;
}

TEST(SessionRequests, PartnerAddressSignatureMatchesPythonMd5)
{
  const std::string key = "k3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3y";
  std::string url = ke_session::harvelt_logged_url("https://p.test/x", "user", 0, "", key, 1700000000);
  // The signed text is each name followed directly by its value, with no separators, and the key
  // at the end. The empty channel code passed above appears as 963 both here and in the address.
  std::string sign =
    run_python("import hashlib,sys\nprint(hashlib.md5(sys.argv[1].encode()).hexdigest())",
               {"accountIduserchannelCode963timestamp1700000000" + key})
      .out;
  // The digest is 32 hex digits and print adds a newline, hence 33 and the substr below. Stopping
  // here keeps a failed Python run from showing up as a wrong signature.
  ASSERT_EQ(sign.size(), 33u);
  EXPECT_EQ(url, "https://p.test/x?accountId=user&channelCode=963&timestamp=1700000000&sign=" + sign.substr(0, 32));
  // The address's own channel is signed but not repeated.
  url = ke_session::harvelt_logged_url("https://p.test/x?channelCode=own", "", 99, "cc", key, 5);
  // With an empty login name the numeric account id 99 becomes accountId. Only the part before the
  // signature is compared.
  EXPECT_EQ(url.substr(0, url.find("&sign=")), "https://p.test/x?channelCode=own&accountId=99&timestamp=5");
}

TEST(SessionRequests, JwtBodyIsJsonThatPythonReadsBack)
{
  // A quote, a backslash and control characters have to be escaped in JSON. Reading the body back
  // with Python accepts whichever valid escape form the writer picks.
  for (const char *jwt : {"a.b.c", "q\"uote", "back\\slash", "ctl\x01\n"})
  {
    std::vector<uint8_t> body = KeSession::RenewJwtAction::body(jwt);
    std::string text(body.begin(), body.end());
    EXPECT_EQ(run_python("import json,sys\nsys.stdout.write(json.loads(sys.stdin.read())['jwt'])", {}, text).out,
              jwt)
      << text;
  }
  // Nothing in this token needs escaping, so the exact bytes can be pinned: one member and no
  // spaces.
  std::vector<uint8_t> plain = KeSession::RenewJwtAction::body("eyJ0.eyJ1-_.sig");
  EXPECT_EQ(std::string(plain.begin(), plain.end()), R"({"jwt":"eyJ0.eyJ1-_.sig"})");
}

TEST(SessionRequests, Addresses)
{
  EXPECT_EQ(KeSession::LoggedUrlAction::address("shop.test", "", "/p", "s/1"),
            "https://shop.test/kestrun/token_login.php?stoken=s%2f1&ret=%2fp");
  EXPECT_EQ(KeSession::LoggedUrlAction::address("shop.test", "", "http://r.test:8080/p", "s"),
            "https://r.test/kestrun/token_login.php?stoken=s&ret=http%3a%2f%2fr.test%3a8080%2fp");
  EXPECT_EQ(KeSession::LoggedUrlAction::address("shop.test", "h.test", "http://r.test/", "s"),
            "https://h.test/kestrun/token_login.php?stoken=s&ret=http%3a%2f%2fr.test%2f");
  // The service "any" is left out of the address. The match is case-sensitive, so "Any" below is
  // sent as a service.
  EXPECT_EQ(KeSession::SsoLoggedUrlAction::address("https://sso.test/in?x=1", "any", "r", "t t"),
            "https://sso.test/in?x=1?short_token=t+t&return_url=r");
  EXPECT_EQ(KeSession::SsoLoggedUrlAction::address("https://sso.test/in", "Any", "r", "t"),
            "https://sso.test/in?short_token=t&service=Any&return_url=r");
}

TEST(SessionRequests, ReceiptFields)
{
  // Both start non-empty, and the second call runs on the first one's values, so a reader that
  // left its outputs untouched on an empty receipt would fail.
  std::string product = "x", token = "y";
  ke_session::read_receipt(R"({"productId": "p", "purchaseToken": "t", "other": 1})", product, token);
  EXPECT_EQ(product, "p");
  EXPECT_EQ(token, "t");
  ke_session::read_receipt("", product, token);
  EXPECT_EQ(product, "");
  EXPECT_EQ(token, "");
}

namespace
{
// Feeds a login answer to a kind's action, as the HTTP layer would hand it over.
template <typename A> uint32_t answer(KeSession *session, int slot, const char *body)
{
  A *a = nullptr;
  EXPECT_EQ(session->factory(slot, nullptr, a), 0u);
  a->begin();
  std::string text = body;
  a->onSuccess("https://auth.invalid/", std::vector<uint8_t>(text.begin(), text.end()));
  uint32_t result = a->result;
  // No request was built, so nothing else sets the done event. The result is copied out first
  // because the action is not to be touched after dropAction().
  a->done.set();
  session->dropAction(a);
  return result;
}
} // namespace

TEST(SessionRequests, LoginAnswersWithoutNetwork)
{
  KeSession *s = static_cast<KeSession *>(ke_create_session(nullptr));
  struct Case
  {
    // The same body goes through three kinds. Only LoginAction of these sets restrictedCheck, so
    // the psnrestricted tag gives 16 there and 0 for the other two. The tag must match whole:
    // "psnrestricted2" passes. FROZEN becomes 12 only when the error contains "Account bruteforce"
    // in that exact case.
    const char *body;
    uint32_t login, token, psn;
  } cases[] = {
    {"", 0xFFFF, 0xFFFF, 0xFFFF},
    {"{}", 0xFFFF, 0xFFFF, 0xFFFF},
    {R"({"status": "ok"})", 0xFFFF, 0xFFFF, 0xFFFF},
    {R"({"status": "FROZEN", "error": "x Account bruteforce y"})", 12, 12, 12},
    {R"({"status": "FROZEN", "error": "Account Bruteforce"})", 11, 11, 11},
    {R"({"status": "2STEPERROR"})", 22, 22, 22},
    {R"({"status": "OK", "tags": "x,psnrestricted"})", 16, 0, 0},
    {R"({"status": "OK", "tags": "psnrestricted2"})", 0, 0, 0},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(answer<KeSession::LoginAction>(s, 0, c.body), c.login) << c.body;
    EXPECT_EQ(answer<KeSession::TokenLoginAction>(s, 13, c.body), c.token) << c.body;
    EXPECT_EQ(answer<KeSession::PsnLoginAction>(s, 16, c.body), c.psn) << c.body;
  }
  s->release();
}

// The token's lifetime comes from the server: any number it sends gives an expiry time
// (held to the int64 range), never an overflowing sum.
TEST(SessionRequests, TokenExpiryFromAnyLifetime)
{
  KeSession *s = static_cast<KeSession *>(ke_create_session(nullptr));
  struct Case
  {
    // Kept as text so that the body can carry a number too large for int64_t.
    const char *lifetime;
    int64_t low, high; // the expiry's bounds, relative to the clock where not saturated
    bool saturated;
  } cases[] = {
      {"3600", 3600, 3600 + 60, false},
      {"0", 0, 60, false},
      {"-5", -5, 55, false},
      {"9223372036854775807", INT64_MAX, INT64_MAX, true},
      {"333333333333333333333333333333333", INT64_MAX, INT64_MAX, true},
      {"-9223372036854775808", INT64_MIN, INT64_MIN + 2000000000LL * 2, true},
  };
  for (const Case &c : cases)
  {
    const std::string body = std::string(R"({"status": "OK", "token": "t", "token_exp": )") + c.lifetime + "}";
    // Read before the answer is parsed, so the expiry cannot be lower than this plus the lifetime.
    // The 60 seconds in the table allow for a slow run: 3600 must land between before + 3600 and
    // before + 3660.
    const int64_t before = ke_session::wall_seconds();
    ASSERT_EQ(answer<KeSession::LoginAction>(s, 0, body.c_str()), 0u) << body;
    const int64_t expiry = s->getTokenExpiry();
    if (c.saturated)
    {
      // These bounds are absolute. For the lowest lifetime the sum does not overflow: it is
      // INT64_MIN plus the current clock, which the 4000000000 of room covers.
      EXPECT_GE(expiry, c.low) << body;
      EXPECT_LE(expiry, c.high) << body;
    }
    else
    {
      EXPECT_GE(expiry, before + c.low) << body;
      EXPECT_LE(expiry, before + c.high) << body;
    }
  }
  s->release();
}
