/*
 * Exercises a session without sending a request: how it is created, the table of endpoint
 * addresses it builds, and the string, integer and list options that change it. The fixture writes
 * a settings file, loads it and then creates the session, an order that matters because the
 * table's hosts come from the settings. The settings are shared by the whole process, so each
 * fixture test resets them when it ends. Tests read the session's fields directly and capture the
 * log, since an option's effect shows in both.
 */
#include "updater/session/keSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/testUtil.h"
#include "updater/core/keClock.h"
#include "updater/core/keLogCapture.h"
#include "updater/session/keSessionAction.h"
#include "updater/session/keSessionSettings.h"

using namespace testutil;
namespace
{
// Settings whose hosts are all distinct, loaded for every test of this file.
class SessionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // With a different host or address under each name, a row or fallback built from the wrong
    // setting shows up as a wrong text instead of passing by chance.
    ASSERT_TRUE(write_file(dir.file("session.cfg"), "authHost=auth.test\nssoHost=sso.test\napiHost=api.test\n"
                                                    "versionHost=version.test\nauthFallbackAddress=127.0.0.2\n"
                                                    "versionFallbackAddress=127.0.0.3\n"
                                                    "purchaseFallbackAddress=127.0.0.4\n"));
    ASSERT_TRUE(ke_session_load_settings(KePath(dir.file("session.cfg"))));
    // The factory hands out the interface; the cast gives the tests the fields, such as endpoints
    // and the host row masks, that the interface does not offer.
    session = static_cast<KeSession *>(ke_create_session(nullptr));
  }
  void TearDown() override
  {
    // TearDown also runs when an ASSERT in SetUp stopped it early, and then no session exists yet.
    if (session)
      session->release();
    ke_session_reset_settings();
  }
  TempDir dir;
  KeSession *session = nullptr;
};

// The table rows whose address is on the auth, sso and api host. These 35 rows, the 19 empty ones
// checked below and rows 4, 22 and 28 on the version host make up rows 0 to 56, each exactly once.
const int authRows[] = {0, 13, 16, 20, 23, 26, 27, 29, 31, 32, 35, 37, 43, 45, 47, 48, 50, 52, 54, 55};
const int ssoRows[] = {30, 33, 34, 38, 39, 40, 42, 53};
const int apiRows[] = {6, 8, 17, 18, 49, 51, 56};

// Sets one bit per listed row: {6, 8} gives 64 + 256 = 320. The 1 is widened to 64 bits before the
// shift because rows reach 56, past the width of an int.
uint64_t mask(const int *rows, size_t n)
{
  uint64_t m = 0;
  for (size_t i = 0; i < n; i++)
    m |= uint64_t(1) << rows[i];
  return m;
}
} // namespace

TEST(SessionSettings, DefaultsNeverResolveAndHoldNoKey)
{
  ke_session_reset_settings();
  const KeSessionSettings &s = ke_session_settings();
  // The length test comes first, so that size() - 8 cannot wrap around and a bare ".invalid"
  // without a name fails too. The ".invalid" domain is reserved and has no addresses.
  for (const std::string *h : {&s.authHost, &s.ssoHost, &s.apiHost, &s.versionHost, &s.authFallbackAddress,
                               &s.versionFallbackAddress, &s.purchaseFallbackAddress, &s.shopHost,
                               &s.purchaseCheckHost})
    EXPECT_TRUE(h->size() > 8 && h->compare(h->size() - 8, 8, ".invalid") == 0) << *h;
  EXPECT_EQ(s.partnerSigningKey, "");
  KeLogCapture log;
  // A file that cannot be read makes the load answer false and leaves the default hosts in place.
  EXPECT_FALSE(ke_session_load_settings(KePath("/nonexistent/session.cfg")));
  EXPECT_EQ(ke_session_settings().authHost, "auth.invalid");
}

TEST_F(SessionTest, CreationLineAndTable)
{
  KeLogCapture log;
  IKestrun2Session *s = ke_create_session_app(nullptr, 0);
  s->release();
  // The null client and the missing tag are printed as empty texts, hence the two blanks after
  // "for" and the one at the end. The failure message looks at the first log line only after
  // checking that there is one.
  EXPECT_TRUE(log.contains("Created kestrun2 session for  / 0 / ")) << (log.all().empty() ? "" : log.all()[0]);
  EXPECT_EQ(session->endpoints[0], "https://auth.test/login.php");
  EXPECT_EQ(session->endpoints[4], "https://version.test/keitem/get_kep.php");
  EXPECT_EQ(session->endpoints[22], "https://version.test/keitem/get_version.php");
  EXPECT_EQ(session->endpoints[28], "https://version.test/keitem/get_version_kep.php");
  EXPECT_EQ(session->endpoints[40], "https://sso.test");
  EXPECT_EQ(session->endpoints[56], "https://api.test/huawei_purchase.php");
  for (int empty : {1, 2, 3, 5, 7, 9, 10, 11, 12, 14, 15, 19, 21, 24, 25, 36, 41, 44, 46})
    EXPECT_EQ(session->endpoints[empty], "") << empty;
  EXPECT_EQ(session->authHostRows, mask(authRows, std::size(authRows)));
  EXPECT_EQ(session->ssoHostRows, mask(ssoRows, std::size(ssoRows)));
  EXPECT_EQ(session->apiHostRows, mask(apiRows, std::size(apiRows)));
  EXPECT_EQ(session->authFallbackAddress, "127.0.0.2");
  EXPECT_EQ(session->kepmasterFallbackAddress, "127.0.0.3");
  EXPECT_EQ(session->purchaseFallbackAddress, "127.0.0.4");
  EXPECT_EQ(session->getFcm(), -1);
  EXPECT_EQ(session->getTokenExpiry(), 0);
  EXPECT_EQ(session->isTwoStepPending(), 0);
  EXPECT_EQ(session->getSpareValue(), 0);
  // Even an empty text comes back as a string object that the caller has to release.
  IKestrun2String *spare = session->getSpare();
  EXPECT_EQ(spare->length(), 0u);
  spare->release();
}

TEST_F(SessionTest, CreationLineWithTexts)
{
  KeLogCapture log;
  // The line names the client, the app id and the distribution tag; the game "game" does not
  // appear in it.
  ke_create_session_full("", "game", 7, "steam")->release();
  EXPECT_TRUE(log.contains("Created kestrun2 session for  / 7 / steam"));
  IKestrun2Session *a = ke_create_session_app_distr(nullptr, 9, "d");
  // The clone keeps the distribution tag of its source but takes the app id passed here, 11
  // instead of 9.
  IKestrun2Session *b = ke_clone_session_app(a, 11);
  std::string tag;
  b->getDistributionTagText(&tag);
  EXPECT_EQ(tag, "d");
  EXPECT_EQ(static_cast<KeSession *>(b)->appId, 11u);
  a->release();
  b->release();
}

// An option id is not a row number: id 6 writes row 0, while id 24 happens to write row 24. An
// empty or null text brings back the built-in value, which for row 24 is empty, and the log line
// shows the value after that step.
TEST_F(SessionTest, RowOptionsOverrideAndRestore)
{
  KeLogCapture log;
  EXPECT_EQ(session->setStringOption(6, "https://other.test/l"), 0u);
  EXPECT_EQ(session->endpoints[0], "https://other.test/l");
  EXPECT_TRUE(log.contains("Overrided login URL: https://other.test/l"));
  EXPECT_EQ(session->setStringOption(6, ""), 0u);
  EXPECT_EQ(session->endpoints[0], "https://auth.test/login.php");
  EXPECT_TRUE(log.contains("Overrided login URL: https://auth.test/login.php"));
  EXPECT_EQ(session->setStringOption(24, "https://gold.test/"), 0u);
  EXPECT_EQ(session->endpoints[24], "https://gold.test/");
  EXPECT_EQ(session->setStringOption(24, nullptr), 0u);
  EXPECT_EQ(session->endpoints[24], "");
  EXPECT_TRUE(log.contains("Overrided Quorvix purchase gold URL: "));
  EXPECT_EQ(session->setStringOption(25, ""), 0u);
  EXPECT_EQ(session->setStringOption(10, "https://v.test/k"), 0u);
  EXPECT_TRUE(log.contains("Overrided .kep download URL: https://v.test/k"));
  EXPECT_EQ(session->setStringOption(19, ""), 0u);
  EXPECT_TRUE(log.contains("Overrided kepmaster fallback IP: 127.0.0.3"));
  EXPECT_EQ(session->setStringOption(38, "ch"), 0u);
  EXPECT_TRUE(log.contains("Overrided channelCode: ch"));
  // Cleared so that the empty log below proves that option 34 stores its prefix without logging
  // it.
  log.clear();
  EXPECT_EQ(session->setStringOption(34, "fb"), 0u);
  EXPECT_EQ(session->firebaseSignPrefix, "fb");
  EXPECT_TRUE(log.all().empty());
  // The string setter refuses these ids with 2. Among them are the ids that the integer setter
  // takes, and 14, 15 and 44, which take lists.
  for (uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 14u, 15u, 16u, 18u, 20u, 30u, 31u, 32u, 37u, 44u, 45u, 46u, 1000u})
    EXPECT_EQ(session->setStringOption(id, "x"), 2u) << id;
}

// A host option rewrites the host inside the rows of its mask and keeps their port and path. Row
// 24 names auth.test too but is outside the auth mask, so it has to stay as it is.
TEST_F(SessionTest, HostMasksChangeExactlyTheirRows)
{
  std::string before[KeSession::kRowCount];
  ASSERT_EQ(session->setStringOption(6, "https://elsewhere.test:8443/own.php"), 0u);
  ASSERT_EQ(session->setStringOption(24, "https://auth.test/gold"), 0u);
  // Copied after the two overrides, so the comparison shows what the host option changes in the
  // overridden rows and not in the built-in ones.
  for (int i = 0; i < KeSession::kRowCount; i++)
    before[i] = session->endpoints[i];
  ASSERT_EQ(session->setStringOption(40, "new-auth.test"), 0u);
  uint64_t authMask = mask(authRows, std::size(authRows));
  for (int i = 0; i < KeSession::kRowCount; i++)
  {
    if (authMask & (uint64_t(1) << i))
    {
      std::string expected = before[i];
      size_t at = expected.find(i == 0 ? "elsewhere.test" : "auth.test");
      // The lengths replaced are those of the old hosts: 14 characters for "elsewhere.test" in row
      // 0, 9 for "auth.test" in the others.
      expected.replace(at, i == 0 ? 14 : 9, "new-auth.test");
      EXPECT_EQ(session->endpoints[i], expected) << i;
    }
    else
      EXPECT_EQ(session->endpoints[i], before[i]) << i;
  }
  EXPECT_EQ(session->endpoints[0], "https://new-auth.test:8443/own.php");
  ASSERT_EQ(session->setStringOption(41, "other-sso.test"), 0u);
  // An empty host undoes the replacement, so each sso row must equal its built-in address again.
  ASSERT_EQ(session->setStringOption(41, ""), 0u);
  for (int r : ssoRows)
    EXPECT_EQ(session->endpoints[r], KeSession::builtinUrl(r)) << r;
  ASSERT_EQ(session->setStringOption(42, "api2.test"), 0u);
  EXPECT_EQ(session->endpoints[17], "https://api2.test/user_stoken.php");
  EXPECT_EQ(session->endpoints[22], "https://version.test/keitem/get_version.php");
}

TEST_F(SessionTest, IntOptions)
{
  for (uint32_t id = 0; id < 60; id++)
  {
    bool known = id == 1 || id == 2 || id == 3 || id == 4 || id == 5 || id == 16 || id == 18 || id == 20 ||
                 id == 30 || id == 31 || id == 32 || id == 37 || id == 45;
    if (id == 1 || id == 2 || id == 5 || id == 30)
      continue; // process-wide values: their own test
    EXPECT_EQ(session->setIntOption(id, 0), known ? 0u : 2u) << id;
  }
  EXPECT_EQ(session->setIntOption(0xFFFFFFFFu, 1), 2u);
  // The loop above left this switch at 0, so the true read next comes from the 5: a value other
  // than 0 turns it on.
  EXPECT_EQ(session->setIntOption(18, 5), 0u);
  EXPECT_TRUE(session->useKepmasterFallback);
  EXPECT_EQ(session->setIntOption(31, 9), 0u);
  EXPECT_EQ(session->versionConnectTimeout, 9);
  EXPECT_EQ(session->setIntOption(45, 30), 0u);
  EXPECT_EQ(session->webLoginWait, 30);
}

TEST_F(SessionTest, SystemIdOption)
{
  KeLogCapture log;
  std::string path = dir.file("sysid");
  EXPECT_EQ(session->setStringOption(36, path.c_str()), 0u);
  EXPECT_TRUE(log.contains("System ID path: " + path));
  log.clear();
  // /proc/version is a file, so nothing can be created below it. The option answers 0xFFFF, and
  // the path is not logged as if it had been taken.
  EXPECT_EQ(session->setStringOption(36, "/proc/version/none/sysid"), 0xFFFFu);
  EXPECT_FALSE(log.contains("System ID path: /proc/version/none/sysid"));
}

TEST_F(SessionTest, KepmasterHostList)
{
  KeLogCapture log;
  const char *three[] = {"a.test", "b.test", "a.test"};
  // The list keeps the given order and the repeated host; nothing is sorted or merged.
  EXPECT_EQ(session->setListOption(44, three, 3), 0u);
  EXPECT_EQ(session->kepmasterHosts, (std::vector<std::string>{"a.test", "b.test", "a.test"}));
  EXPECT_TRUE(log.contains("3 kepmaster fallback hosts added"));
  const char *holey[] = {"c.test", "", "d.test"};
  // One empty or null entry refuses the whole list with 2, and the three hosts stored before stay.
  EXPECT_EQ(session->setListOption(44, holey, 3), 2u);
  const char *nully[] = {"c.test", nullptr};
  EXPECT_EQ(session->setListOption(44, nully, 2), 2u);
  EXPECT_EQ(session->kepmasterHosts.size(), 3u);
  // A null array is refused even with count 0, while a real array with count 0 empties the list
  // without looking at its entries.
  EXPECT_EQ(session->setListOption(44, nullptr, 0), 2u);
  EXPECT_EQ(session->setListOption(44, holey, 0), 0u);
  EXPECT_TRUE(session->kepmasterHosts.empty());
  EXPECT_TRUE(log.contains("0 kepmaster fallback hosts added"));
  EXPECT_EQ(session->setListOption(13, three, 1), 2u);
  EXPECT_EQ(session->setListOption(-1, three, 1), 2u);
}
