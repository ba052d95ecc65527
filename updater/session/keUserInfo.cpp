/*
 * Builds a user-data object from copied texts and answers questions about it. The constructor
 * parses the id, splits the tag text and derives the flags from the tags; later calls read those
 * results, and the meta walk keeps its position in the object.
 */
#include "updater/session/keUserInfo.h"

#include <ctype.h>
#include <limits.h>

#include "updater/core/keSessionStrings.h"

namespace
{
// Each bit is a separate power of two below the base 32, so "autopay_pp,autopay_amzn" gives 32 + 4
// + 16 = 52.
const struct
{
  const char *tag;
  uint32_t bit;
} AUTOPAY_TAGS[] = {
  {"autopay_qiwi", 1}, {"autopay_yam", 2}, {"autopay_pp", 4}, {"autopay_wm", 8}, {"autopay_amzn", 16},
};
} // namespace

KeBasicUserInfo::KeBasicUserInfo(const std::string &id, std::string loginName, std::string nickName,
                                 std::string orig, std::string sfx, std::string tok, const std::string &tagText,
                                 std::map<std::string, std::string> metaMap)
    : userId(parseUserId(id)), login(std::move(loginName)), nick(std::move(nickName)), nickOrig(std::move(orig)),
      nickSfx(std::move(sfx)), token(std::move(tok)), tags(splitTags(tagText)), meta(std::move(metaMap))
{
  // The tags are already split here, as members are initialised before the body runs. A repeated
  // tag sets its bit once.
  for (const auto &a : AUTOPAY_TAGS)
    if (tags.count(a.tag))
      flags |= a.bit;
  cursor = meta.end();
}

int64_t KeBasicUserInfo::parseUserId(const std::string &text)
{
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
    i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  // Accumulated as a negative number so that INT64_MIN fits; longer runs saturate.
  int64_t value = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++)
  {
    int digit = text[i] - '0';
    // The limit is checked before multiplying, as signed overflow is undefined. At
    // -922337203685477580 a digit 8 still fits and gives INT64_MIN; a 9 saturates.
    if (value < (INT64_MIN + digit) / 10)
      value = INT64_MIN;
    else
      value = value * 10 - digit;
  }
  if (negative)
    return value;
  // INT64_MIN has no positive counterpart, so negating it would overflow.
  return value == INT64_MIN ? INT64_MAX : -value;
}

std::set<std::string> KeBasicUserInfo::splitTags(const std::string &text)
{
  std::set<std::string> out;
  // Without this return, the loop would insert one empty tag for an empty text.
  if (text.empty())
    return out;
  size_t start = 0;
  for (;;)
  {
    size_t comma = text.find(',', start);
    out.insert(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos)
      return out;
    start = comma + 1;
  }
}

IKestrun2Strings *KeBasicUserInfo::getTags() { return new KeSessionStrings(tags.begin(), tags.end()); }

void KeBasicUserInfo::rewindMeta()
{
  cursor = meta.begin();
  cursorSet = true;
}

// The pointers lead into the meta map and last until the object is released. Either may be null;
// on false neither is written.
bool KeBasicUserInfo::nextMeta(const char **key, const char **value)
{
  if (!cursorSet || cursor == meta.end())
    return false;
  if (key)
    *key = cursor->first.c_str();
  if (value)
    *value = cursor->second.c_str();
  ++cursor;
  return true;
}

// The pointer must have been stored as an IKestrun2UserInfo pointer, as the cast back from void
// cannot adjust it.
void ke_drop_user_info(void *data) { static_cast<IKestrun2UserInfo *>(data)->release(); }
