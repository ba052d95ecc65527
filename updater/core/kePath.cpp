#include "updater/core/kePath.h"

#include <string.h>

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "updater/core/keFolders.h"
#include "updater/core/keText.h"

namespace
{
// The root locale: the locale-independent Unicode lower-case mapping.
constexpr const char *FOLD_LOCALE = "";

// The lower-case form of UTF-8 text up to its first NUL; empty when the bytes are not
// valid UTF-8.
std::string fold_utf8(const char *text)
{
  const int32_t len = int32_t(strlen(text));
  if (len == 0)
    return {};
  // Plain ASCII lower-cases letter by letter, exactly as the Unicode mapping does;
  // most paths are ASCII, and this spares them the conversions below.
  std::string ascii(text, size_t(len));
  bool isAscii = true;
  for (char &c : ascii)
  {
    if (uint8_t(c) >= 0x80)
    {
      isAscii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  }
  if (isAscii)
    return ascii;
  // A UTF-8 text never needs more UTF-16 units than it has bytes.
  UErrorCode err = U_ZERO_ERROR;
  int32_t wideLen = 0;
  std::u16string wide(size_t(len), u'\0');
  u_strFromUTF8(reinterpret_cast<UChar *>(wide.data()), len, &wideLen, text, len, &err);
  if (U_FAILURE(err))
    return {};
  // Lower-casing may lengthen the text (U+0130 becomes two code units).
  std::u16string lower(size_t(wideLen) * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  int32_t lowerLen = u_strToLower(reinterpret_cast<UChar *>(lower.data()), int32_t(lower.size()),
                                  reinterpret_cast<const UChar *>(wide.data()), wideLen, FOLD_LOCALE, &err);
  if (U_FAILURE(err))
    return {};
  std::string out(size_t(lowerLen) * 3 + 1, '\0');
  int32_t outLen = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), int32_t(out.size()), &outLen, reinterpret_cast<const UChar *>(lower.data()), lowerLen, &err);
  if (U_FAILURE(err))
    return {};
  out.resize(size_t(outLen));
  return out;
}

// Position of the extension's "." or npos when the text has no extension: no ".", the
// "." is the first byte, or it lies before the last "/".
size_t extension_dot(const std::string &text)
{
  size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return std::string::npos;
  size_t slash = text.rfind('/');
  if (slash != std::string::npos && dot < slash)
    return std::string::npos;
  return dot;
}

void append_raw(std::string &text, const std::string &name)
{
  if (name.empty())
    return;
  if (!text.empty() && text.back() != '/')
    text += '/';
  text += name;
}
} // namespace

KePath::KePath(const char *t) : text(t ? t : "")
{
  normalize();
}
KePath::KePath(const std::string &t) : text(t)
{
  normalize();
}
KePath::KePath(const KePath &folder, const std::string &name) : text(folder.text)
{
  append(name);
}

KePath &KePath::operator=(const KePath &other)
{
  if (this != &other)
    setText(other.text);
  return *this;
}

KePath &KePath::operator=(const std::string &t)
{
  text = t;
  normalize();
  return *this;
}

KePath &KePath::operator=(const char *t)
{
  return *this = std::string(t ? t : "");
}

KePath KePath::root()
{
  return KePath("/");
}

void KePath::normalize()
{
  clearFolded();
  if (text.empty())
    return;
  if (text[0] == '~')
  {
    // Only a leading "~" is expanded, and never again inside the home folder's text.
    std::string rest = text.substr(1);
    text = ke_home_dir_text();
    append_raw(text, rest);
  }
  // (A search first: most paths have no backslash, and a game's paths are made by the
  // thousand before its download starts.)
  for (size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at + 1))
    text[at] = '/';
  if (text.size() >= 2 && text.back() == '/')
    text.pop_back();
  if (text.size() >= 3 && text[0] == '.' && text[1] == '/')
    text.erase(0, 2);
}

const std::string &KePath::folded() const
{
  if (!foldedBuilt)
  {
    foldedForm = fold_utf8(text.c_str());
    foldedBuilt = true;
  }
  return foldedForm;
}

bool KePath::operator==(const KePath &other) const
{
  return folded() == other.folded();
}

bool KePath::operator==(const std::string &t) const
{
  return *this == KePath(t);
}

bool KePath::operator<(const KePath &other) const
{
  const std::string &a = folded();
  const std::string &b = other.folded();
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? memcmp(a.data(), b.data(), n) : 0;
  if (c != 0)
    return c < 0;
  return a.size() < b.size();
}

bool KePath::isAncestorOf(const std::string &t) const
{
  if (text.size() >= t.size() || t[text.size()] != '/')
    return false;
  return *this == KePath(t.substr(0, text.size()));
}

KePath KePath::fileName() const
{
  size_t slash = text.rfind('/');
  return KePath(slash == std::string::npos ? text : text.substr(slash + 1));
}

KePath KePath::parent() const
{
  size_t slash = text.rfind('/');
  if (slash == std::string::npos)
    return KePath();
  if (slash == 0)
    return root();
  return KePath(text.substr(0, slash));
}

KePath KePath::withoutFirstComponent() const
{
  size_t slash = text.find('/');
  if (slash == std::string::npos)
    return KePath();
  return KePath(text.substr(slash + 1));
}

std::string KePath::extension() const
{
  size_t dot = extension_dot(text);
  return dot == std::string::npos ? std::string() : text.substr(dot + 1);
}

KePath KePath::withoutExtension() const
{
  size_t dot = extension_dot(text);
  return KePath(dot == std::string::npos ? text : text.substr(0, dot));
}

std::vector<std::string> KePath::components() const
{
  return ke_split(text, '/');
}

std::vector<KePath> KePath::ancestors() const
{
  std::vector<std::string> parts = components();
  if (parts.empty())
    return {*this};
  std::vector<KePath> out;
  KePath acc = isAbsolute() ? root() : KePath();
  for (const std::string &part : parts)
  {
    acc.append(part);
    out.push_back(acc);
  }
  return out;
}

KePath &KePath::append(const std::string &name)
{
  if (name.empty())
    return *this;
  append_raw(text, name);
  normalize();
  return *this;
}

KePath &KePath::prepend(const std::string &folder)
{
  KePath joined(folder);
  joined.append(text);
  setText(std::move(joined.text));
  return *this;
}

KePath KePath::resolve(const KePath &path) const
{
  if (path.isAbsolute())
    return path;
  KePath out;
  out.text = text;
  out.append(path.text);
  return out;
}

KePath &KePath::replaceExtension(const std::string &ext)
{
  // withoutExtension yields either this very text or a strict prefix of it; comparing
  // the texts keeps that answer also for paths whose folded form is empty.
  KePath shorter = withoutExtension();
  std::string t = shorter.text != text ? shorter.text : text;
  if (ext.empty() || ext[0] != '.')
    t += '.';
  t += ext;
  setText(std::move(t));
  return *this;
}

KePath &KePath::makeRelative(const KePath &base)
{
  std::vector<std::string> mine = components();
  std::vector<std::string> theirs = base.components();
  size_t same = 0;
  while (same < mine.size() && same < theirs.size() && mine[same] == theirs[same])
    same++;
  KePath out;
  for (size_t i = same; i < theirs.size(); i++)
    out.append("..");
  for (size_t i = same; i < mine.size(); i++)
    out.append(mine[i]);
  setText(std::move(out.text));
  return *this;
}

KePath KePath::relativeTo(const KePath &base) const
{
  KePath copy(*this);
  copy.makeRelative(base);
  return copy;
}

std::string KePath::normalized(const std::string &t)
{
  return ke_replace_char(t, '\\', '/');
}

bool KePath::staysBelow(const char *name)
{
  if (!name || !*name || name[0] == '/' || name[0] == '\\')
    return false;
  for (const char *part = name;;)
  {
    const char *end = part + strcspn(part, "/\\");
    if (end - part == 2 && part[0] == '.' && part[1] == '.')
      return false;
    if (!*end)
      return true;
    part = end + 1;
  }
}

const char *KePath::foldedName() const
{
  const std::string &f = folded();
  size_t slash = f.rfind('/');
  return f.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

bool KePath::matches(const std::string &pattern) const
{
  return matchesPath(KePath(pattern));
}
bool KePath::matchesPath(const KePath &pattern) const
{
  return ke_wildcard_match(pattern.folded().c_str(), folded().c_str());
}
bool KePath::nameMatches(const std::string &pattern) const
{
  return nameMatchesPath(KePath(pattern));
}
bool KePath::nameMatchesPath(const KePath &pattern) const
{
  return ke_wildcard_match(pattern.folded().c_str(), foldedName());
}

void ke_strip_trailing_slash(std::string &text)
{
  if (!text.empty() && text.back() == '/')
    text.pop_back();
}

void ke_canonical_path(KePath &path)
{
  if (path.text.empty())
    return;
  const bool absolute = path.isAbsolute();
  std::vector<std::string> kept;
  for (const std::string &part : path.components())
  {
    if (part == ".")
      continue;
    if (part != "..")
    {
      kept.push_back(part);
      continue;
    }
    // A relative path keeps the ".." that climb above its start; an absolute one
    // stops at the root.
    if (kept.empty() || (!absolute && kept.back() == ".."))
    {
      if (!absolute)
        kept.push_back(part);
      continue;
    }
    kept.pop_back();
  }
  // Built in place: gcc 12 at -O3 takes the "/" + joined temporary for an overlapping
  // copy and stops the build with a -Wrestrict false positive.
  std::string canonical;
  if (absolute)
    canonical = "/";
  canonical += ke_join(kept, '/');
  path.setText(canonical);
}

bool ke_wildcard_match(const char *pattern, const char *subject)
{
  if (strcmp(pattern, "*") == 0)
    return true;
  // Iterative matching that backtracks only to the most recent "*": a later star can
  // absorb whatever an earlier one could, so older stars never need another try.
  // This keeps the work at O(pattern x subject) even for patterns like "*a*a*a*b".
  const char *p = pattern, *s = subject;
  const char *starP = nullptr, *starS = nullptr;
  for (;;)
  {
    if (*p == '*')
    {
      while (*p == '*')
        p++;
      if (!*p)
        return true;
      starP = p;
      starS = s;
      continue;
    }
    if (*s && (*p == '?' || *p == *s))
    {
      p++;
      s++;
      continue;
    }
    if (!*p && !*s)
      return true;
    if (!starP || !*starS)
      return false;
    p = starP;
    s = ++starS;
  }
}
