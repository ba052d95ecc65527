// The ".kep" manifest: a bencoded multi-file BitTorrent metainfo with the updater's
// own "kep" dictionary. KedKepContent is the parsed record every part of the
// downloader works from; KedKepStatus is the read-only snapshot handed to the launcher.
#pragma once
#include "updater/core/ikestrun2Strings.h"
#include "updater/core/kePath.h"
#include <map>
#include <set>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

// Case-insensitive (ASCII) order for tag and pack names.
struct KedNoCaseLess
{
  bool operator()(const std::string &a, const std::string &b) const;
};
using KedNoCaseSet = std::set<std::string, KedNoCaseLess>;

enum KedKepFlags
{
  KED_KEP_PIECES = 1,
  KED_KEP_SECTIONS = 2,
};

class KedKepContent
{
public:
  struct File
  {
    File() = default;
    File(const File &) = default;
    File &operator=(const File &) = default;
    // Growing the file vector must move records, never copy them.
    File(File &&) noexcept = default;
    File &operator=(File &&) noexcept = default;
    KePath path;
    int64_t size = 0;
    int64_t mtime = 0;
    std::string hash;
    KedNoCaseSet tags;
    bool isZipSection = false;
    bool inPack = false;
    bool ignorable = false;
    int64_t unpackedSize = 0;
    std::vector<KePath> zipEntries;
    int32_t unpackType = 0;
    int32_t status = 0;
    // Whether an unselected partial-pack file was found present (computed once per
    // manifest load by the project's selection; -1 not yet known).
    int8_t presentAnswer = -1;
    bool hasAnyTag(const KedNoCaseSet &names) const;
  };

  std::string project, version, name;
  KedNoCaseSet packs;
  int32_t pieceLength = 0;
  bool hasPadFiles = false;
  std::vector<File> files;
  std::vector<std::pair<std::string, std::vector<size_t>>> tagFiles;
  std::vector<uint8_t> infoHash;
  std::vector<uint8_t> pieces;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sections;
  KePath folder;

  void clear();
  // The entries of a tag (case-insensitive); null when the manifest has no such tag.
  const std::vector<size_t> *tagEntries(const std::string &tag) const;
};

// False for a manifest that cannot be used; reason, when given, receives why (the text
// that is also logged).
bool readKepManifest(const KePath &path, KedKepContent &content, int flags, std::string *reason = nullptr);
bool parseKepManifest(const uint8_t *data, size_t size, KedKepContent &content, int flags, std::string *reason = nullptr);

// The process-wide binary variant names whose per-variant lists the "exe" and "bin"
// tags also read.
void ked_add_binary_variant(const std::string &name);
std::vector<std::string> ked_binary_variants();

class IKestrun2KepFile
{
public:
  virtual const char *getPath() const = 0;
  virtual const char *getHash() const = 0;
  virtual int64_t getSize() const = 0;
  virtual int64_t getUnpackedSize() const = 0;
  virtual uint32_t getTagCount() const = 0;
  virtual const char *getTag(uint32_t index) const = 0;
  virtual bool isZipSection() const = 0;
  virtual int getUnpackType() const = 0;
  virtual bool hasPack(const char *pack) const = 0;
  virtual IKestrun2Strings *getPacks() const = 0;
  virtual int getStatus() const = 0;
  virtual int getZipIndex() const = 0;

protected:
  ~IKestrun2KepFile() = default;
};

class IKestrun2Kep
{
public:
  virtual const char *getProject() const = 0;
  virtual const char *getVersion() const = 0;
  virtual int32_t getPieceLength() const = 0;
  virtual int32_t getFileCount() const = 0;
  virtual const IKestrun2KepFile *getFile(uint32_t index) const = 0;
  virtual void release() = 0;

protected:
  ~IKestrun2Kep() = default;
};

class KedKepStatus final : public IKestrun2Kep
{
public:
  class File final : public IKestrun2KepFile
  {
  public:
    KePath path;
    std::string hash;
    int64_t size = 0, unpackedSize = 0;
    KedNoCaseSet tagSet;
    std::vector<const char *> tags;
    bool zipSection = false;
    int32_t unpackType = 0, status = 0, zipIndex = -1;

    const char *getPath() const override { return path.c_str(); }
    const char *getHash() const override { return hash.c_str(); }
    int64_t getSize() const override { return size; }
    int64_t getUnpackedSize() const override { return unpackedSize; }
    uint32_t getTagCount() const override { return uint32_t(tags.size()); }
    const char *getTag(uint32_t index) const override { return index < tags.size() ? tags[index] : nullptr; }
    bool isZipSection() const override { return zipSection; }
    int getUnpackType() const override { return unpackType; }
    bool hasPack(const char *pack) const override;
    IKestrun2Strings *getPacks() const override;
    int getStatus() const override { return status; }
    int getZipIndex() const override { return zipIndex; }
  };

  void assign(const KedKepContent &content);
  const char *getProject() const override { return project.c_str(); }
  const char *getVersion() const override { return version.c_str(); }
  int32_t getPieceLength() const override { return pieceLength; }
  int32_t getFileCount() const override { return int32_t(files.size()); }
  const IKestrun2KepFile *getFile(uint32_t index) const override { return index < files.size() ? &files[index] : nullptr; }
  void release() override { delete this; }

private:
  std::string project, version;
  int32_t pieceLength = 0;
  // A deque-like vector sized once in assign, so the tag pointers stay put.
  std::vector<File> files;
};
