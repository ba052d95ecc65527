/*
 * Turns the bytes of a bencoded manifest into a KedKepContent record and copies such a record into
 * the KedKepStatus snapshot. readKepManifest loads the file and passes its bytes to
 * parseKepManifest, which clears the record, parses the document and picks one of two readers by
 * kep_version. Both readers stop at the first bad entry through refuse() and end in check_files,
 * which judges the list as a whole. The torrent reader also turns tag patterns into per-file tags
 * and the tagFiles index. The binary variant names are process-wide, sit behind a mutex and must
 * be registered before a parse that should use them.
 */
#include "updater/downloader/kedKep.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>

#include "updater/core/keBencodeDoc.h"
#include "updater/core/keClock.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/keSessionStrings.h"
#include "updater/downloader/kedFileUtils.h"

// Two spellings that differ only in case are neither less nor greater than each other, so a
// KedNoCaseSet keeps just the first one inserted. When one text is the start of the other, the
// shorter sorts first.
bool KedNoCaseLess::operator()(const std::string &a, const std::string &b) const
{
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
  {
    // tolower is undefined for negative values other than EOF, and a plain char above 0x7f can be
    // negative, hence the casts.
    int ca = tolower((unsigned char)a[i]), cb = tolower((unsigned char)b[i]);
    if (ca != cb)
      return ca < cb;
  }
  return a.size() < b.size();
}

namespace
{
std::mutex variantLock;
// Hands out the live list, so the caller must hold variantLock for as long as it uses the
// reference.
std::vector<std::string> &variants()
{
  static std::vector<std::string> v;
  return v;
}

bool no_case_equal(const std::string &a, const std::string &b)
{
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Logs why a manifest is refused and hands the same text to the caller (the project
// shows it as its error text); returns false.
bool refuse(std::string *reason, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool refuse(std::string *reason, const char *format, ...)
{
  // Longer messages are cut to 1023 characters, and a %s argument ends at its first NUL, so a path
  // that holds one is shown only up to there.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  ke_log("%s", text);
  if (reason)
    *reason = text;
  return false;
}

// The game's disks fold letter case: two entries that differ only in case are one file
// there, and the second would overwrite the first. Lengths whose sum passes 64 bits
// wrap every offset computed from them.
bool check_files(const KedKepContent &c, const std::vector<int64_t> &lengths, std::string *reason)
{
  int64_t total = 0;
  // The lengths come straight from the manifest. In the torrent form they include the pad entries,
  // which never reach c.files but still take up room in the torrent's byte range.
  for (int64_t length : lengths)
    if (length < 0 || __builtin_add_overflow(total, length, &total))
      return refuse(reason, "File sizes overflow");
  // The lower-case texts side by side in one buffer, found again through an open-addressed
  // table of file numbers: one allocation for all the keys instead of one (and a tree
  // node) per file. The first file of a text stays in the table, so the pair reported is
  // the earliest file and the first one that repeats it.
  uint8_t lower[256];
  for (int ch = 0; ch < 256; ch++)
    lower[ch] = uint8_t(tolower(ch));
  const size_t count = c.files.size();
  std::vector<size_t> offsets(count + 1);
  size_t bytes = 0;
  for (size_t i = 0; i < count; i++)
  {
    offsets[i] = bytes;
    bytes += c.files[i].path.str().size();
  }
  // The end mark gives the last key its length, as key(i) runs from offsets[i] to offsets[i + 1].
  offsets[count] = bytes;
  std::string keys(bytes, '\0');
  for (size_t i = 0; i < count; i++)
  {
    const std::string &text = c.files[i].path.str();
    char *out = keys.data() + offsets[i];
    for (size_t k = 0; k < text.size(); k++)
      out[k] = char(lower[uint8_t(text[k])]);
  }
  auto key = [&](size_t i) { return std::string_view(keys).substr(offsets[i], offsets[i + 1] - offsets[i]); };
  // The table size is a power of two, so "& (slots - 1)" can stand for a modulo, and at least
  // twice the file count, so a free slot always remains and the probe loop below ends. For 20
  // files it grows 16, 32, 64.
  size_t slots = 16;
  while (slots < 2 * count)
    slots *= 2;
  std::vector<size_t> table(slots, 0); // file number + 1; 0 is a free slot
  const std::hash<std::string_view> hash;
  for (size_t i = 0; i < count; i++)
  {
    const std::string_view k = key(i);
    for (size_t s = hash(k) & (slots - 1);; s = (s + 1) & (slots - 1))
    {
      if (table[s] == 0)
      {
        table[s] = i + 1;
        break;
      }
      const size_t first = table[s] - 1;
      // Different texts can meet in one slot, so the texts themselves are compared before
      // refusing. For the names a, B, b, A the loop stops at the third file and reports B and b,
      // before A is looked at.
      if (key(first) == k)
        return refuse(reason, "Paths %s and %s differ only in letter case", c.files[first].path.c_str(), c.files[i].path.c_str());
    }
  }
  return true;
}

// Every later step joins manifest paths to the game folder: a path that is absolute,
// starts with the home-folder "~", climbs with ".." or holds a NUL would reach outside it.
// A backslash separates components as a slash does.
bool is_safe_relative_path(std::string_view text)
{
  if (text.empty())
    return true;
  if (text.find('\0') != std::string_view::npos)
    return false;
  if (text[0] == '/' || text[0] == '\\' || text[0] == '~')
    return false;
  size_t start = 0;
  // The loop runs one step past the end so that the last component is checked too: in "a/.." the
  // step i = 4 finds start = 2 and refuses. Only a component of exactly two dots counts, so "a..b"
  // and "..." pass.
  for (size_t i = 0; i <= text.size(); i++)
  {
    if (i < text.size() && text[i] != '/' && text[i] != '\\')
      continue;
    if (i - start == 2 && text[start] == '.' && text[start + 1] == '.')
      return false;
    start = i + 1;
  }
  return true;
}

using Node = KeBencodeDoc::Node;

// Tags that share a pattern are gathered under one key, so each file is matched against that
// pattern once however many tags use it.
void add_pattern(std::map<KePath, KedNoCaseSet> &table, Node list, const std::string &tag)
{
  list.forEachElement([&](Node e) { table[KePath(e.toString())].insert(tag); });
}

// Finds the index list of a tag by binary search, or inserts an empty one at its sorted place.
// tagFiles must therefore stay in KedNoCaseLess order. An insert can move the other lists, so use
// the returned reference before the next call.
std::vector<size_t> &tag_list(KedKepContent &c, const std::string &tag)
{
  KedNoCaseLess less;
  auto it = std::lower_bound(c.tagFiles.begin(), c.tagFiles.end(), tag,
                             [&](const std::pair<std::string, std::vector<size_t>> &p, const std::string &t)
                             { return less(p.first, t); });
  if (it == c.tagFiles.end() || less(tag, it->first))
    it = c.tagFiles.insert(it, {tag, {}});
  return it->second;
}

// The members of one "files" entry, read in one walk over its keys instead of a search
// per key; a later repeat of a key overwrites the earlier one, as get() answers, and an
// absent member stays the null node.
struct FileMembers
{
  Node attr, length, mtime, path, sha1, zip, zipp;

  explicit FileMembers(Node entry)
  {
    entry.forEachMember(
        [&](std::string_view k, Node v)
        {
          // Length first, then the bytes: the compiler turns each into a word compare.
          switch (k.size())
          {
          case 3:
            if (memcmp(k.data(), "zip", 3) == 0)
              zip = v;
            break;
          case 4:
            if (memcmp(k.data(), "attr", 4) == 0)
              attr = v;
            else if (memcmp(k.data(), "path", 4) == 0)
              path = v;
            else if (memcmp(k.data(), "sha1", 4) == 0)
              sha1 = v;
            else if (memcmp(k.data(), "zipp", 4) == 0)
              zipp = v;
            break;
          case 5:
            if (memcmp(k.data(), "mtime", 5) == 0)
              mtime = v;
            break;
          case 6:
            if (memcmp(k.data(), "length", 6) == 0)
              length = v;
            break;
          }
        });
  }
};

// The attribute text can hold several flag letters, so the 'p' counts at any position.
bool is_pad_entry(Node attr)
{
  return attr.bytes().find('p') != std::string_view::npos;
}

bool is_ascii(std::string_view text)
{
  for (char ch : text)
    if (uint8_t(ch) >= 0x80)
      return false;
  return true;
}

// A tag pattern with the plain ASCII text its folded form starts with (up to the first
// wildcard). A path whose text is ASCII folds letter by letter, so when that text does
// not start with the prefix (ignoring case) the pattern cannot match it, and the
// folding and matching are skipped; any other path takes the full match.
struct TagPattern
{
  const KePath *pattern;
  const KedNoCaseSet *tags;
  std::string_view prefix;
};

// Only the subject is lowered here; the prefix must already be folded. With the prefix
// "content/pack1/" the path "content/pack10/x.bin" fails at index 13, where '0' meets '/'. A true
// result only means that the full match has to decide.
bool may_match(std::string_view prefix, std::string_view asciiSubject)
{
  if (asciiSubject.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); i++)
  {
    char ch = asciiSubject[i];
    if (ch >= 'A' && ch <= 'Z')
      ch = char(ch - 'A' + 'a');
    if (ch != prefix[i])
      return false;
  }
  return true;
}

// The rows point at the keys and tag sets inside the map, so the map must outlive them and keep
// its entries.
std::vector<TagPattern> tag_patterns(const std::map<KePath, KedNoCaseSet> &patterns)
{
  std::vector<TagPattern> out;
  out.reserve(patterns.size());
  for (const auto &row : patterns)
  {
    const std::string &folded = row.first.folded();
    size_t n = 0;
    // Stopping early is harmless, as a shorter prefix only lets more paths through to the full
    // match. "asset.*" gives "asset." and "*" gives an empty prefix that rejects nothing.
    while (n < folded.size() && folded[n] != '*' && folded[n] != '?' && uint8_t(folded[n]) < 0x80)
      n++;
    out.push_back({&row.first, &row.second, std::string_view(folded).substr(0, n)});
  }
  return out;
}

bool parse_torrent_form(Node info, Node kep, KedKepContent &c, std::string *reason)
{
  std::map<KePath, KedNoCaseSet> patterns;
  for (const auto &t : kep.get("tags").members())
  {
    const std::string tag(t.first);
    const Node platforms = t.second;
    if (!platforms.isDict())
      continue;
    // A "mac" list replaces the "" list rather than adding to it; the "" list is read only when
    // there is no "mac" key. Lists of other platforms are ignored, except for the variants below.
    const Node list = platforms.has("mac") ? platforms.get("mac") : platforms.get("");
    add_pattern(patterns, list, tag);
    if (const char *pack = ked_pack_name(tag.c_str()))
      c.packs.insert(pack);
    if (tag == "exe" || tag == "bin")
      for (const std::string &v : ked_binary_variants())
        add_pattern(patterns, platforms.get(v), tag);
  }
  // Built only once all tags are read, since a row's tag set and the list of rows are complete
  // only then.
  const std::vector<TagPattern> rows = tag_patterns(patterns);
  c.hasPadFiles = false;
  const std::vector<Node> entries = info.get("files").elements();
  // Room for every real file up front, so the records are never moved while growing.
  size_t real = 0;
  for (Node e : entries)
    real += !is_pad_entry(FileMembers(e).attr);
  c.files.reserve(real);
  std::vector<int64_t> lengths;
  lengths.reserve(entries.size());
  std::string text;
  // The number i counts pad entries as well, so the file number in an error can differ from the
  // index in c.files: after one leading pad, entry #1 becomes c.files[0].
  for (size_t i = 0; i < entries.size(); i++)
  {
    const FileMembers e(entries[i]);
    const int64_t length = e.length.asInt64();
    // Recorded before the pad check, so that pads take part in the overflow test at the end.
    lengths.push_back(length);
    if (is_pad_entry(e.attr))
    {
      c.hasPadFiles = true;
      continue;
    }
    size_t parts = 0;
    text.clear();
    e.path.forEachElement(
        [&](Node p)
        {
          parts++;
          if (!text.empty())
            text += '/';
          text += p.bytes();
        });
    if (text.empty())
    {
      return refuse(reason, "No file name found for file #%zu", i);
    }
    // The joined text is checked, not the single components, because a component may itself
    // contain separators, such as "/tmp" or "..\x".
    if (!is_safe_relative_path(text))
    {
      return refuse(reason, "Unsafe path %s for file #%zu", text.c_str(), i);
    }
    KedKepContent::File f;
    f.path = KePath(text);
    size_t index = c.files.size();
    const std::string &pathText = f.path.str();
    const bool ascii = is_ascii(pathText);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the name is then the whole
    // path.
    const std::string_view name = std::string_view(pathText).substr(pathText.rfind('/') + 1);
    for (const TagPattern &row : rows)
    {
      const bool wholeMay = !ascii || may_match(row.prefix, pathText);
      // The name alone is tried only for files in a folder; for a single component it would repeat
      // the whole-path test. "asset.*" tags "sub/Asset.BIN" this way.
      const bool nameMay = parts >= 2 && (!ascii || may_match(row.prefix, name));
      if ((wholeMay && f.path.matchesPath(*row.pattern)) || (nameMay && f.path.nameMatchesPath(*row.pattern)))
        for (const std::string &tag : *row.tags)
        {
          f.tags.insert(tag);
          tag_list(c, tag).push_back(index);
        }
    }
    // The set is walked in case-insensitive order and a later tag overwrites unpackType, so among
    // these the order app, bin, exe, sign decides: a file tagged both "exe" and "sign" ends with
    // 3.
    for (const std::string &tag : f.tags)
    {
      if (strcasecmp(tag.c_str(), "bin") == 0)
        f.isZipSection = true, f.unpackType = 1;
      else if (strcasecmp(tag.c_str(), "exe") == 0)
        f.isZipSection = true, f.unpackType = 2;
      else if (strcasecmp(tag.c_str(), "app") == 0)
        f.isZipSection = true, f.unpackType = 4;
      else if (strcasecmp(tag.c_str(), "sign") == 0)
        f.isZipSection = true, f.unpackType = 3;
      else if (ked_pack_name(tag.c_str()))
        f.inPack = true;
      else if (strcasecmp(tag.c_str(), "ignorable") == 0)
        f.ignorable = true;
    }
    // The manifest holds the raw 20-byte SHA-1 digest, while the record keeps it as hex text. Pad
    // entries have left the loop by now, so they need no hash.
    const std::string_view sha1 = e.sha1.bytes();
    if (sha1.size() != 20)
    {
      return refuse(reason, "Wrong hash entry size %zu for file #%zu %s", sha1.size(), i, f.path.c_str());
    }
    f.hash = ked_hex_text(reinterpret_cast<const uint8_t *>(sha1.data()), sha1.size());
    f.size = length;
    if (f.size < 1)
    {
      return refuse(reason, "No file size found for file #%zu %s", i, f.path.c_str());
    }
    f.mtime = e.mtime.asInt64();
    if (f.isZipSection)
    {
      // Stays 0 for files that are no zip section; KedKepStatus::assign then shows the plain size
      // instead.
      f.unpackedSize = e.zip.asInt64();
      for (Node z : e.zipp.elements())
      {
        std::string zt = z.toString();
        if (zt.empty())
          continue;
        // Entry names get the same test as file paths, so a name such as "../z" refuses the whole
        // manifest, not just that entry.
        if (!is_safe_relative_path(zt))
        {
          return refuse(reason, "Unsafe zip entry %s in file #%zu %s", zt.c_str(), i, f.path.c_str());
        }
        f.zipEntries.emplace_back(zt);
      }
    }
    c.files.push_back(std::move(f));
  }
  return check_files(c, lengths, reason);
}

// Reads the file list from the "kep" dictionary alone. Tags, times and zip data are not read, so
// those fields keep their defaults. The hash is taken as the text stands and only has to be
// non-empty. Unlike the torrent form, an empty list is refused.
bool parse_legacy_form(Node kep, KedKepContent &c, std::string *reason)
{
  const std::vector<Node> entries = kep.get("files").elements();
  if (entries.empty())
  {
    return refuse(reason, "No files node found");
  }
  std::vector<int64_t> lengths;
  for (size_t i = 0; i < entries.size(); i++)
  {
    const Node e = entries[i];
    std::string text = e.get("path").toString();
    if (text.empty())
    {
      return refuse(reason, "No file name found for file #%zu", i);
    }
    if (!is_safe_relative_path(text))
    {
      return refuse(reason, "Unsafe path %s for file #%zu", text.c_str(), i);
    }
    KedKepContent::File f;
    f.path = KePath(text);
    f.hash = e.get("hash").toString();
    if (f.hash.empty())
    {
      return refuse(reason, "No hash found for file #%zu %s", i, f.path.c_str());
    }
    f.size = e.get("size").asInt64();
    if (f.size < 1)
    {
      return refuse(reason, "No file size found for file #%zu %s", i, f.path.c_str());
    }
    lengths.push_back(f.size);
    c.files.push_back(std::move(f));
  }
  return check_files(c, lengths, reason);
}
} // namespace

// An empty name is dropped because "" is also the key of the fallback list: as a variant it would
// pull that list in even where a "mac" list exists. Names are compared exactly, case included.
void ked_add_binary_variant(const std::string &name)
{
  if (name.empty())
    return;
  std::lock_guard<std::mutex> g(variantLock);
  if (std::find(variants().begin(), variants().end(), name) == variants().end())
    variants().push_back(name);
}

// Returns a copy made under the lock, so callers can walk it while other threads add names.
std::vector<std::string> ked_binary_variants()
{
  std::lock_guard<std::mutex> g(variantLock);
  return variants();
}

bool KedKepContent::File::hasAnyTag(const KedNoCaseSet &names) const
{
  for (const std::string &n : names)
    if (tags.count(n))
      return true;
  return false;
}

void KedKepContent::clear()
{
  project.clear();
  version.clear();
  name.clear();
  packs.clear();
  pieceLength = 0;
  hasPadFiles = false;
  files.clear();
  tagFiles.clear();
  infoHash.clear();
  pieces.clear();
  folder = KePath();
}

// The pointer leads into tagFiles and dies with the next clear() or parse. A tag that is declared
// but matches no file also gives null, because lists are created on the first match.
const std::vector<size_t> *KedKepContent::tagEntries(const std::string &tag) const
{
  for (const auto &t : tagFiles)
    if (no_case_equal(t.first, tag))
      return &t.second;
  return nullptr;
}

// When the file cannot be read, content keeps what it held before; once the bytes are loaded,
// parseKepManifest clears it even if parsing then fails.
bool readKepManifest(const KePath &path, KedKepContent &content, int flags, std::string *reason)
{
  KeBytes bytes;
  if (!ke_read_file(path, bytes))
  {
    return refuse(reason, "Couldn't load file %s", path.c_str());
  }
  ke_log("Parsing %s...", path.c_str());
  return parseKepManifest(bytes.data(), bytes.size(), content, flags, reason);
}

// After a false return the record may be partly filled, for instance with the files that came
// before the refused one, so callers must not use it.
bool parseKepManifest(const uint8_t *data, size_t size, KedKepContent &c, int flags, std::string *reason)
{
  uint32_t start = ke_monotonic_ms();
  c.clear();
  KeBencodeDoc doc;
  // The parser takes a 32-bit size, so a larger buffer is refused before the cast could cut its
  // length. The info hash is filled in by the same call.
  if (size == 0 || size > 0xffffffffu || !doc.parse(data, uint32_t(size), &c.infoHash))
    return refuse(reason, "Couldn't parse the manifest");
  const Node root = doc.root();
  const Node info = root.get("info");
  c.name = info.get("name").toString();
  c.pieceLength = int32_t(info.get("piece length").asInt64());
  if (flags & KED_KEP_PIECES)
  {
    const std::string_view pieces = info.get("pieces").bytes();
    c.pieces.assign(pieces.begin(), pieces.end());
  }
  if (flags & KED_KEP_SECTIONS)
    for (const auto &m : root.members())
    {
      const std::string key(m.first);
      if (key == "kep" || key == "info" || key == "created by" || key == "creation date")
        continue;
      // Keeps the sections sorted by key, byte by byte. When a key repeats, its last value
      // replaces the earlier one.
      auto it = std::lower_bound(c.sections.begin(), c.sections.end(), key,
                                 [](const std::pair<std::string, std::vector<uint8_t>> &p, const std::string &k)
                                 { return p.first < k; });
      if (it == c.sections.end() || it->first != key)
        it = c.sections.insert(it, {key, {}});
      const std::string_view section = m.second.bytes();
      it->second.assign(section.begin(), section.end());
    }
  const Node kep = root.get("kep");
  c.project = kep.get("project").toString();
  c.version = kep.get("version").toString();
  c.folder = KePath(kep.get("folder").toString());
  // A missing "kep" dictionary or version, or a version below 2, selects the legacy form.
  bool torrentForm = kep.isDict() && kep.has("kep_version") && kep.get("kep_version").asInt64() >= 2;
  if (!(torrentForm ? parse_torrent_form(info, kep, c, reason) : parse_legacy_form(kep, c, reason)))
    return false;
  // Unsigned subtraction stays right when the 32-bit clock wraps: from 0xffffff00 to 0x100 it
  // gives 512, logged as 0.512 seconds.
  uint32_t ms = ke_monotonic_ms() - start;
  ke_log(".kep parsed for %u.%03u seconds", unsigned(ms / 1000), unsigned(ms % 1000));
  return true;
}

// The pack name is turned into its tag and looked up ignoring case, so "hd" finds the tag
// "pack_HD".
bool KedKepStatus::File::hasPack(const char *pack) const
{
  if (!pack || !*pack)
    return false;
  return tagSet.count(ked_pack_tag(pack)) != 0;
}

// Names come out in lower case, sorted and without repeats. The result is null when the file is in
// no pack; otherwise the caller owns the list and must release() it.
IKestrun2Strings *KedKepStatus::File::getPacks() const
{
  std::set<std::string> names;
  for (const std::string &t : tagSet)
    if (const char *p = ked_pack_name(t.c_str()))
    {
      std::string n(p);
      for (char &ch : n)
        ch = char(tolower((unsigned char)ch));
      names.insert(n);
    }
  if (names.empty())
    return nullptr;
  return new KeSessionStrings(names.begin(), names.end());
}

void KedKepStatus::assign(const KedKepContent &c)
{
  project = c.project;
  version = c.version;
  pieceLength = c.pieceLength;
  // Counts file rows and zip-entry rows first, so the vector gets its full size in one step: four
  // files, one of them a section with two entries, make six rows.
  size_t count = c.files.size();
  for (const auto &f : c.files)
    if (f.isZipSection)
      count += f.zipEntries.size();
  files.clear();
  files.resize(count);
  size_t n = 0;
  for (const auto &f : c.files)
  {
    File &s = files[n++];
    s.path = f.path;
    s.hash = f.hash;
    s.size = f.size;
    s.unpackedSize = f.isZipSection ? f.unpackedSize : f.size;
    s.tagSet = f.tags;
    // The pointers lead into this row's own copy of the tags, not into the manifest record, so
    // they stay valid as long as the snapshot does.
    for (const std::string &t : s.tagSet)
      s.tags.push_back(t.c_str());
    s.zipSection = f.isZipSection;
    s.unpackType = f.unpackType;
    s.status = f.status;
  }
  // Entry rows follow all file rows. The first loop kept the order of c.files, so j is also the
  // snapshot index of the section that holds the entry. Entry rows carry that index and the
  // section's status; their hash stays empty and their sizes 0.
  for (size_t j = 0; j < c.files.size(); j++)
  {
    const auto &f = c.files[j];
    if (!f.isZipSection)
      continue;
    for (const KePath &z : f.zipEntries)
    {
      File &s = files[n++];
      s.path = z;
      s.status = f.status;
      s.zipIndex = int32_t(j);
    }
  }
}
