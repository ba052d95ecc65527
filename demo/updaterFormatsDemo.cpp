// Demo step of the updater's data formats: a small bencoded manifest built in memory
// and read back with its info-hash, and a JSON answer read leniently and written back.
#include <stdio.h>

#include <string>

#include "updater/core/keBencode.h"
#include "updater/core/keJson.h"
#include "updater/core/keUrl.h"

// Makes two independent round trips in memory, each writing a value tree as text and parsing that
// text with a fresh object. Both run before their results are joined, so a failure in the first
// does not keep the second from running. The work folder is not used.
bool run_updater_formats_demo(const std::string &workDir);

namespace
{
std::string hex(const KeBytes &b)
{
  std::string s;
  char buf[3];
  for (uint8_t c : b)
  {
    snprintf(buf, sizeof(buf), "%02x", c);
    s += buf;
  }
  return s;
}

bool manifest_info_hash()
{
  KeBencode manifest;
  KeParserVal &info = manifest.root.member("info");
  info.member("name").setString("skyrend");
  info.member("piece length").setInt(16384);
  // One 20-byte SHA-1 entry is enough: the files add up to 1000 + 2000 = 3000 bytes, less than one
  // piece of 16384. The bytes are filler, not a hash of real data.
  info.member("pieces").setString(std::string(20, '\x5a'));
  KeParserVal::Elements files(2);
  const char *names[] = {"game.exe", "content/base.pack"};
  for (int i = 0; i < 2; ++i)
  {
    files[i].member("length").setInt(1000 * (i + 1));
    files[i].member("path").setElements(KeParserVal::Elements(1));
    files[i].member("path").elements()[0].setString(names[i]);
  }
  info.member("files").setElements(files);
  // announce sits beside info, not inside it, so changing it leaves the info-hash as it is.
  manifest.root.member("announce").setString(ke_url_joined("http://127.0.0.1:6969", "announce"));

  std::string encoded;
  if (!manifest.toString(encoded))
    return false;
  KeBencode back;
  KeBytes hash;
  const bool ok = back.parseWithInfoHash(KeBytes(encoded.begin(), encoded.end()), hash) && hash.size() == 20 &&
                  back.root.get("info").get("files").elements().size() == 2;
  printf("  bencoded manifest: %zu bytes, %zu files, info-hash %s\n", encoded.size(),
         back.root.get("info").get("files").elements().size(), hex(hash).c_str());
  return ok;
}

bool json_answer_round_trip()
{
  // Web answers arrive in any order and with any spacing; they are written back compact and sorted.
  const std::string answer = "{ \"status\": \"OK\", \"user\": {\"id\": 12, \"nick\": \"Pilot\\u00e9\"},\n"
                             "  \"items\": [1, 2, 3,], \"url\": \"https://h/p\" }";
  KeJson json;
  if (!json.parseString(answer))
    return false;
  std::string written;
  const bool ok = json.toString(written) && json.root.get("user").get("id").asInt64() == 12;
  KeJson again;
  std::string second;
  // The first output is compared with a second one, not with the answer, whose spacing and
  // trailing comma a compact form does not keep. If the reparse fails, the comparison is skipped
  // and same is false.
  const bool same = again.parseString(written) && again.toString(second) && second == written;
  printf("  JSON answer: %zu bytes read, written back as %s (%s)\n", answer.size(), written.c_str(),
         same ? "reads back the same" : "DIFFERS");
  return ok && same;
}
} // namespace

bool run_updater_formats_demo(const std::string &)
{
  const bool hashed = manifest_info_hash();
  const bool json = json_answer_round_trip();
  return hashed && json;
}
