/*
 * Derives a stable identifier from the system's machine-id by a keyed hash and lets a file replace
 * it. ke_system_id adopts or creates that file and remembers its path under a mutex; ke_machine_id
 * later reads the file again and keeps the derived identifier when no path is remembered or
 * nothing can be read. The file therefore counts after a successful ke_system_id.
 */
#include "updater/core/keMachineId.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/keText.h"

namespace
{
constexpr const char *MACHINE_ID_PREFIX = "mac";
constexpr const char *MACHINE_ID_FILES[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
// The application the per-machine identifier is derived for: other programs keyed by
// the same machine-id get unrelated identifiers.
constexpr const char *APPLICATION_ID = "skyrend-launcher-machine-id";
constexpr size_t ID_BYTES = 16;
constexpr size_t MACHINE_ID_MAX = 256;

std::mutex systemIdMutex;
KePath systemIdPath; // guarded by systemIdMutex

std::string format_id(const uint8_t *b)
{
  // 32 digits, 4 dashes and the NUL take 37 bytes; b must point to at least 16.
  char text[40];
  snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3],
           b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// The machine-id is read quietly: its absence is not an error of the updater.
std::string read_machine_id()
{
  for (const char *file : MACHINE_ID_FILES)
  {
    FILE *f = fopen(file, "rb");
    if (!f)
      continue;
    char buf[MACHINE_ID_MAX];
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    std::string id = ke_trim(std::string_view(buf, n));
    if (!id.empty())
      return id;
  }
  return {};
}

KePath current_system_id_path()
{
  std::lock_guard<std::mutex> lock(systemIdMutex);
  return systemIdPath;
}

void remember_system_id_path(const KePath &path)
{
  std::lock_guard<std::mutex> lock(systemIdMutex);
  systemIdPath = path;
}
} // namespace

std::string ke_hardware_uuid()
{
  const std::string machineId = read_machine_id();
  if (machineId.empty())
    return {};
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // The machine-id is the key and the application name the message, so the raw id cannot be read
  // back from the result. Of the 32 bytes of SHA-256 output format_id uses the first 16.
  if (!HMAC(EVP_sha256(), machineId.data(), int(machineId.size()), reinterpret_cast<const uint8_t *>(APPLICATION_ID),
            strlen(APPLICATION_ID), mac, &macLen) ||
      macLen < ID_BYTES)
    return {};
  return format_id(mac);
}

std::string ke_machine_id()
{
  std::string id = ke_hardware_uuid();
  const KePath path = current_system_id_path();
  if (!path.empty())
  {
    std::vector<uint8_t> bytes;
    // The file's bytes are used as they stand, untrimmed and with no check of their form.
    if (ke_read_file(path, bytes) && !bytes.empty())
      id.assign(bytes.begin(), bytes.end());
  }
  return std::string(MACHINE_ID_PREFIX) + "_" + id;
}

bool ke_system_id(const KePath &path)
{
  std::vector<uint8_t> bytes;
  if (ke_file_exists(path) && ke_read_file(path, bytes))
  {
    remember_system_id_path(path);
    return true;
  }
  uint8_t random[ID_BYTES];
  if (RAND_bytes(random, int(sizeof(random))) != 1)
  {
    ke_log("Couldn't generate random System ID");
    return false;
  }
  // The path is remembered after the write has succeeded, so a failure leaves the earlier path in
  // force.
  if (!ke_write_text_file(path, format_id(random)))
    return false;
  remember_system_id_path(path);
  return true;
}
