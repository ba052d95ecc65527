#include "launcher/content/fileManager.h"

#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/ioSys/genStream.h"
#include "prog/engine/log/log.h"
#include "updater/core/keText.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace
{
const char LINKS[] = ".links";

bool isLinkKey(const KePath &key)
{
  const std::string &t = key.str();
  return t.size() >= 6 && strncasecmp(t.c_str(), LINKS, 6) == 0 && (t.size() == 6 || t[6] == '/');
}

// Positions of the files in the order of their folded keys, equal keys in the order given.
template <typename Files> std::vector<size_t> keyOrder(const Files &files)
{
  std::vector<std::pair<std::string_view, size_t>> keys;
  keys.reserve(files.size());
  for (size_t i = 0; i < files.size(); i++)
    keys.emplace_back(files[i].key.folded(), i);
  // Keys compare as KePath compares them: bytes of the folded forms, then length.
  std::sort(keys.begin(), keys.end());
  std::vector<size_t> order;
  order.reserve(keys.size());
  for (const auto &k : keys)
    order.push_back(k.second);
  return order;
}

std::string &sharedText()
{
  static std::string buffer;
  return buffer;
}
} // namespace

FileManager::FileManager(bool requireSigned, bool allowExternal)
    : requireSignedPlugins(requireSigned), allowExternalFolders(allowExternal)
{
}

FileManager::~FileManager()
{
  for (const auto &[key, pos] : index)
    if (!used.count(pos) && !isLinkKey(key))
      logdbg("Unused file %s", key.c_str());
  destroyAll();
}

void FileManager::destroyAll()
{
  index.clear();
  streams.clear();
  used.clear();
}

void FileManager::reset()
{
  std::unique_lock<std::shared_mutex> g(lock);
  std::lock_guard<std::mutex> u(usedLock);
  destroyAll();
}

IGenLoad *FileManager::lookup(const KePath &key)
{
  std::shared_lock<std::shared_mutex> g(lock);
  auto it = index.lower_bound(key);
  if (it == index.end() || key < it->first)
    return nullptr;
  {
    std::lock_guard<std::mutex> u(usedLock);
    used.insert(it->second);
  }
  MemGeneralLoadCB *s = streams[it->second].get();
  s->seekTo(0);
  return s;
}

IGenLoad *FileManager::openFile(const char *path)
{
  if (!path || !*path)
    return nullptr;
  return lookup(KePath(path));
}

IGenLoad *FileManager::findFile(const KePath &path)
{
  KePath key(path); // a private copy: comparing builds its folded form
  return lookup(key);
}

KePath FileManager::resolveLink(const KePath &path)
{
  KePath key(path);
  std::unique_lock<std::shared_mutex> g(lock);
  auto it = index.lower_bound(key);
  if (it == index.end() || key < it->first)
    return KePath();
  size_t pos = it->second;
  MemGeneralLoadCB *s = streams[pos].get();
  s->seekTo(0);
  RomDataSpan span = s->targetRomData();
  KePath alias(KePath(LINKS), ke_sha1_hex(span.data, size_t(span.size)));
  logdbg("%s link to %s", alias.c_str(), key.c_str());
  alias.folded();
  index[alias] = pos;
  std::lock_guard<std::mutex> u(usedLock);
  used.insert(pos);
  return alias;
}

void FileManager::addFiles(std::vector<NewFile> &files, KePathSet *mountedNames)
{
  // The streams come made and the keys are folded before the lock is taken: only the
  // index changes under it.
  for (NewFile &f : files)
    f.key.folded();
  // Both trees are filled in key order, each key placed beside the one before it, which
  // spares a search from the root per key. Equal keys keep the files' order: the last of
  // them is the content found, the first the spelling named.
  std::vector<size_t> order = keyOrder(files);
  size_t first = 0;
  {
    std::unique_lock<std::shared_mutex> g(lock);
    first = streams.size();
    for (NewFile &f : files)
      streams.push_back(std::move(f.stream));
    auto at = index.end();
    for (size_t i : order)
      at = std::next(index.insert_or_assign(at, files[i].key, first + i));
  }
  for (const NewFile &f : files)
    logdbg("Mounted %s", f.key.c_str());
  if (!mountedNames)
    return;
  // The files are done with: their keys move into the names, folded forms and all.
  auto at = mountedNames->end();
  for (size_t i : order)
    at = std::next(mountedNames->emplace_hint(at, std::move(files[i].key)));
}

// --- Localized text ----------------------------------------------------------------

const std::string &localizedTextBuffer()
{
  return sharedText();
}

void localizeText(const char *text, bool quoteSafe)
{
  std::string &out = sharedText();
  if (!text)
    text = "";
  const char *marker = strstr(text, "@loc:");
  if (!marker)
  {
    out.assign(text);
    return;
  }
  std::string().swap(out);
  const char *scan = text;
  while ((marker = strstr(scan, "@loc:")) != nullptr)
  {
    const char *keyStart = marker + 5;
    const char *keyEnd = strchr(keyStart, '@');
    if (!keyEnd)
      break; // no closing "@": the rest is copied as it is
    std::string key(keyStart, keyEnd);
    const char *localized = nullptr;
    if (LocTextId id = get_localized_text_id(key.c_str(), false))
      localized = get_localized_text_by_id(id);
    if (!localized)
      localized = intern_localization_string(key.c_str());
    if (!localized)
      localized = "";
    out.append(scan, marker);
    if (quoteSafe && (strchr(localized, '\'') || strchr(localized, '"')))
      out.append(key);
    else
      out.append(localized);
    scan = keyEnd + 1;
  }
  out.append(scan);
}

InPlaceMemLoadCB *readWholeText(IGenLoad *stream, bool quoteSafe)
{
  RomDataSpan span = stream ? stream->targetRomData() : RomDataSpan{};
  std::string text;
  if (span.data && span.size > 0)
    text.assign(static_cast<const char *>(span.data), size_t(span.size));
  localizeText(text.c_str(), quoteSafe); // stops at the first zero byte
  const std::string &out = sharedText();
  return new InPlaceMemLoadCB(out.data(), int(out.size()));
}

InPlaceMemLoadCB *readStreamLocalized(IGenLoad &stream, std::string *copy)
{
  const size_t LIMIT = 10485760;
  std::string text;
  size_t capacity = 5120;
  size_t filled = 0;
  for (;;)
  {
    text.resize(capacity);
    int got = stream.readSome(&text[filled], int(capacity - filled));
    if (got > 0)
      filled += size_t(got);
    if (filled < capacity || capacity > LIMIT)
      break;
    capacity *= 2;
  }
  text.resize(filled);
  localizeText(text.c_str(), false);
  const std::string &out = sharedText();
  if (copy)
    copy->assign(out);
  return new InPlaceMemLoadCB(out.data(), int(out.size()));
}
