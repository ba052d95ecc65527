// KeBasicUserInfo: the copy of the session's user data that the user-information
// requests hand out. It holds copies, so later logins leave it as it was.
#pragma once

#include <map>
#include <set>
#include <string>

#include "updater/session/ikestrun2Session.h"

class KeBasicUserInfo final : public IKestrun2UserInfo
{
public:
  // The autopay tags and the flag bit each one adds; bit 5 is always set.
  static constexpr uint32_t kBaseFlags = 32;

  KeBasicUserInfo(const std::string &userId, std::string login, std::string nick, std::string nickOrig,
                  std::string nickSfx, std::string token, const std::string &tags,
                  std::map<std::string, std::string> meta);

  int64_t getUserId() override { return userId; }
  const char *getNick() override { return nick.c_str(); }
  void release() override { delete this; }
  const char *getToken() override { return token.c_str(); }
  IKestrun2Strings *getTags() override;
  uint32_t getFlags() override { return flags; }
  const char *getNickOrig() override { return nickOrig.c_str(); }
  const char *getNickSfx() override { return nickSfx.c_str(); }
  const char *getLogin() override { return login.c_str(); }
  void rewindMeta() override;
  bool nextMeta(const char **key, const char **value) override;

  // The leading decimal number of a text (blanks skipped, an optional sign); 0 when
  // the text does not start with one.
  static int64_t parseUserId(const std::string &text);
  // The tags list split at ",": each piece once, in byte order; "" gives no tags.
  static std::set<std::string> splitTags(const std::string &tags);

private:
  ~KeBasicUserInfo() override = default;

  int64_t userId;
  std::string login;
  std::string nick;
  std::string nickOrig;
  std::string nickSfx;
  std::string token;
  std::set<std::string> tags;
  uint32_t flags = kBaseFlags;
  std::map<std::string, std::string> meta;
  std::map<std::string, std::string>::const_iterator cursor;
  bool cursorSet = false; // nextMeta answers false until the first rewind
};

void ke_drop_user_info(void *data);
