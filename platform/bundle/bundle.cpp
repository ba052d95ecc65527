/*
 * Turns an executable's path into an AppBundle and keeps one such record for the process. A
 * forward-only scanner walks the property list text, and parse_info_plist pulls tags and text from
 * it in document order, keeping string values and stepping over the rest. bundle_for_executable
 * decides by the folder's ending whether the path lies in an application bundle, and only then
 * reads the list from disk. main_bundle derives the record on first use under a lock;
 * set_main_bundle_executable drops it, so the next call derives it again.
 */
#include "platform/bundle/bundle.h"

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

std::string AppBundle::infoValue(const char *key) const
{
  // The lookup builds a std::string from key, so key must not be null.
  auto it = info.find(key);
  return it == info.end() ? std::string() : it->second;
}

namespace
{
constexpr std::string_view APP_MARKER = ".app/Contents/MacOS/";

// A cursor over borrowed text, which must outlive the reader. pos only moves forward and never
// passes text.size(); compare below relies on that, as it throws for a start beyond the end.
struct PlistReader
{
  std::string_view text;
  size_t pos = 0;

  void skipSpaceAndComments()
  {
    for (;;)
    {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
        pos++;
      if (text.compare(pos, 4, "<!--") == 0)
      {
        size_t end = text.find("-->", pos + 4);
        // An unterminated comment swallows the rest of the text, so tag() then answers "".
        pos = end == std::string_view::npos ? text.size() : end + 3;
        continue;
      }
      return;
    }
  }

  // The next tag's name ("dict", "/dict", "string", "true/" for a self-closing one),
  // advancing past it; "" at the end or on a malformed tag.
  std::string tag()
  {
    skipSpaceAndComments();
    if (pos >= text.size() || text[pos] != '<')
      return {};
    size_t end = text.find('>', pos);
    if (end == std::string_view::npos)
      return {};
    std::string_view inside = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    const bool selfClosing = !inside.empty() && inside.back() == '/';
    // The search starts at index 1 so that the slash of a closing tag stays in the name: "/dict"
    // is kept whole, while "true/" is cut to "true" and gets its slash back below.
    std::string name(inside.substr(0, inside.find_first_of(" \t\r\n/", 1)));
    if (selfClosing)
      name += '/';
    return name;
  }

  // Text up to the closing tag of name, character references decoded.
  bool textUntil(std::string_view name, std::string &out)
  {
    const std::string closing = "</" + std::string(name) + ">";
    size_t end = text.find(closing, pos);
    if (end == std::string_view::npos)
      return false;
    out.clear();
    for (size_t i = pos; i < end; i++)
    {
      if (text[i] != '&')
      {
        out.push_back(text[i]);
        continue;
      }
      size_t semi = text.find(';', i);
      // The reference has to end before the closing tag. In "a&amp;b" the ampersand is at 1 and
      // semi at 5, so ref is the 3 characters from 2; i then moves to 5 and the loop goes on at
      // "b".
      if (semi == std::string_view::npos || semi > end)
        return false;
      std::string_view ref = text.substr(i + 1, semi - i - 1);
      if (ref == "amp")
        out.push_back('&');
      else if (ref == "lt")
        out.push_back('<');
      else if (ref == "gt")
        out.push_back('>');
      else if (ref == "quot")
        out.push_back('"');
      else if (ref == "apos")
        out.push_back('\'');
      else
        return false;
      i = semi;
    }
    pos = end + closing.size();
    return true;
  }

  // Skips one value whose opening tag was just read, nested containers included.
  bool skipValue(const std::string &open)
  {
    if (!open.empty() && open.back() == '/')
      return true; // <true/>, <false/>
    if (open == "dict" || open == "array")
    {
      for (int guard = 0; guard < 1 << 20; guard++)
      {
        std::string inner = tag();
        if (inner.empty())
          return false;
        // A closing tag met here must be the container's own, because nested values consume theirs
        // in the recursive call. Keys of a nested dictionary are skipped like any other text
        // element.
        if (inner[0] == '/')
          return inner.compare(1, std::string::npos, open) == 0;
        if (!skipValue(inner))
          return false;
      }
      return false;
    }
    std::string ignored;
    return textUntil(open, ignored);
  }
};

// Main thread in practice; the lock keeps a late reader from a torn record.
std::mutex bundleLock;
std::unique_ptr<AppBundle> mainBundle;
// Set even when no bundle could be derived, so a null result is remembered too.
bool mainBundleKnown = false;
std::string mainBundleOverride;
} // namespace

bool parse_info_plist(std::string_view text, std::map<std::string, std::string> &out)
{
  PlistReader reader{text};
  // Declarations and the doctype come before the <plist> element.
  std::string t;
  do
  {
    t = reader.tag();
    if (t.empty())
      return false;
  } while (t[0] == '?' || t[0] == '!');
  if (t != "plist")
    return false;
  if (reader.tag() != "dict")
    return false;
  // Collected apart from out, which stays untouched when any later step fails.
  std::map<std::string, std::string> values;
  for (;;)
  {
    std::string keyTag = reader.tag();
    if (keyTag == "/dict")
      break;
    if (keyTag != "key")
      return false;
    std::string key;
    if (!reader.textUntil("key", key))
      return false;
    std::string valueTag = reader.tag();
    if (valueTag.empty() || valueTag[0] == '/')
      return false;
    if (valueTag == "string")
    {
      std::string value;
      if (!reader.textUntil("string", value))
        return false;
      // For a repeated key the last string wins.
      values[key] = value;
    }
    else if (!reader.skipValue(valueTag))
      return false;
  }
  out.swap(values);
  return true;
}

bool bundle_for_executable(const std::string &realExecutablePath, AppBundle &out)
{
  const size_t slash = realExecutablePath.rfind('/');
  // A path such as "/launcher" is refused as well, since its folder would come out empty.
  if (slash == std::string::npos || slash == 0)
    return false;
  out = AppBundle();
  out.executablePath = realExecutablePath;
  const std::string folder = realExecutablePath.substr(0, slash + 1);
  // X.app/Contents/MacOS/NAME: the marker ends exactly at the executable's folder.
  if (folder.size() > APP_MARKER.size() && folder.compare(folder.size() - APP_MARKER.size(), APP_MARKER.size(), APP_MARKER) == 0)
  {
    out.isApplication = true;
    // For "/a/X.app/Contents/MacOS/" that is 24 - 20 + 4 = 8 characters, "/a/X.app".
    out.path = folder.substr(0, folder.size() - APP_MARKER.size() + 4); // keep ".app"
    std::ifstream plist(out.path + "/Contents/Info.plist", std::ios::binary);
    if (plist)
    {
      std::stringstream text;
      text << plist.rdbuf();
      parse_info_plist(text.str(), out.info);
    }
    return true;
  }
  out.path = realExecutablePath.substr(0, slash);
  return true;
}

std::string bundle_running_executable()
{
  char resolved[PATH_MAX];
  if (!realpath("/proc/self/exe", resolved))
    return {};
  return resolved;
}

const AppBundle *main_bundle()
{
  std::lock_guard<std::mutex> guard(bundleLock);
  if (!mainBundleKnown)
  {
    mainBundleKnown = true;
    const std::string exe = mainBundleOverride.empty() ? bundle_running_executable() : mainBundleOverride;
    auto bundle = std::make_unique<AppBundle>();
    if (!exe.empty() && bundle_for_executable(exe, *bundle))
      mainBundle = std::move(bundle);
  }
  // The pointer outlives the lock but not the record: set_main_bundle_executable destroys what it
  // points to.
  return mainBundle.get();
}

void set_main_bundle_executable(const std::string &realExecutablePath)
{
  std::lock_guard<std::mutex> guard(bundleLock);
  mainBundleOverride = realExecutablePath;
  mainBundle.reset();
  mainBundleKnown = false;
}
