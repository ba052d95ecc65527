/*
 * Compares the derived identifier with one computed independently in Python, and follows the
 * system-ID file through creation, reuse, outside changes and a failed attempt. The files live in
 * temporary folders, but the remembered path is state of the whole process, so the file tests
 * first establish their own path before they ask for the machine id.
 */
#include "updater/core/keMachineId.h"

#include <gtest/gtest.h>

#include <regex>

#include "testing/testUtil.h"
#include "updater/core/keLogCapture.h"

namespace
{
const std::regex ID_FORM("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// The expected per-machine identifier, computed by Python's hmac from the same files.
std::string python_uuid()
{
  // Mirrors the C++ side: 256 bytes at most, blanks stripped, first non-empty file wins, 32 digits
  // kept. With no machine-id it prints nothing, so the expected text is empty.
  auto r = testutil::run_python("import hmac, hashlib\n"
                                "key = b''\n"
                                "for f in ('/etc/machine-id', '/var/lib/dbus/machine-id'):\n"
                                "  try:\n"
                                "    key = open(f, 'rb').read(256).strip(b' \\t\\r\\n\\0')\n"
                                "  except OSError:\n"
                                "    continue\n"
                                "  if key: break\n"
                                "if key:\n"
                                "  h = hmac.new(key, b'skyrend-launcher-machine-id', hashlib.sha256).hexdigest().upper()[:32]\n"
                                "  print('-'.join((h[:8], h[8:12], h[12:16], h[16:20], h[20:])), end='')\n");
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}
} // namespace

TEST(KeMachineId, HardwareUuidIsTheAppSpecificIdFromMachineId)
{
  const std::string expected = python_uuid();
  EXPECT_EQ(ke_hardware_uuid(), expected);
  if (!expected.empty())
  {
    EXPECT_TRUE(std::regex_match(ke_hardware_uuid(), ID_FORM));
  }
  // The raw machine-id never shows.
  const std::string raw = testutil::read_file("/etc/machine-id");
  // An empty prefix would be found in every string, so a very short or empty text skips the check.
  if (raw.size() > 8)
  {
    EXPECT_EQ(ke_machine_id().find(raw.substr(0, 8)), std::string::npos);
  }
}

TEST(KeMachineId, SystemIdFileIsCreatedThenReused)
{
  testutil::TempDir dir;
  const std::string path = dir.file("system.id");
  ASSERT_TRUE(ke_system_id(KePath(path)));
  const std::string written = testutil::read_file(path);
  EXPECT_EQ(written.size(), 36u);
  EXPECT_TRUE(std::regex_match(written, ID_FORM)) << written;
  EXPECT_EQ(ke_machine_id(), "mac_" + written);
  ASSERT_TRUE(ke_system_id(KePath(path)));
  EXPECT_EQ(testutil::read_file(path), written);

  // Rewriting the file directly shows that ke_machine_id reads it anew and accepts text of another
  // form; an empty file gives the derived identifier.
  ASSERT_TRUE(testutil::write_file(path, "abc"));
  EXPECT_EQ(ke_machine_id(), "mac_abc");
  ASSERT_TRUE(testutil::write_file(path, ""));
  EXPECT_EQ(ke_machine_id(), "mac_" + python_uuid());
}

TEST(KeMachineId, FailedSystemIdKeepsEarlierPath)
{
  testutil::TempDir dir;
  const std::string good = dir.file("good.id");
  ASSERT_TRUE(testutil::write_file(good, "first"));
  ASSERT_TRUE(ke_system_id(KePath(good)));
  KeLogCapture log;
  // The parent folder does not exist, so the file can be neither read nor written.
  EXPECT_FALSE(ke_system_id(KePath(dir.file("missing/folder/x.id"))));
  EXPECT_FALSE(log.all().empty());
  EXPECT_EQ(ke_machine_id(), "mac_first");
}
