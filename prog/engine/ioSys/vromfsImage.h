// The in-memory form of a packed read-only image ("vromfs"): a fixed header followed by
// the image body, whose directory has been turned from offsets into addresses.
#pragma once

#include <stdint.h>
#include <string.h>

// One entry's bytes. In an image held in memory `data` is the address of the bytes (1 for
// an empty file, so that a found empty file never looks missing); in a pack image it is the
// entry's offset in the pack file.
struct VromfsSpan
{
  const char *data;
  uint64_t size;

  int64_t packOffset() const { return int64_t(intptr_t(data)); }
};

// The body's leading directory once turned into addresses. Only images whose names table
// lies at body offset 48 or later have the last three fields; in the older 32-byte layout
// the names table itself starts where `dirEnd` would be.
struct VromfsDirectory
{
  const char **names; // sorted ascending byte-wise; an entry may be null
  uint64_t nameCount;
  VromfsSpan *spans; // entry i belongs to name i
  uint64_t spanCount;
  uint32_t dirEnd;     // file data starts at this body offset rounded up to 16
  uint32_t handlerTag; // four characters in memory order, 0 for none
  uint64_t packWord;   // pack images: address of the digest table, or 1 when there is none
};
static_assert(sizeof(VromfsDirectory) == 48, "the directory keeps its on-disk 48-byte size");

struct VromfsImage
{
  const uint8_t *fileKinds; // one kind byte per file (after the table's leading 1), or null
  uint64_t hasFileKinds;    // 1 when fileKinds is set
  int64_t mtime;            // seconds; -1 when unknown
  uint32_t version;         // from the "VRFx" extension, else 0
  uint16_t extFlags;        // 0 without extension
  uint8_t precedence;       // non-zero: the file layer prefers these entries to disk files
  VromfsDirectory dir;      // the body starts here

  static constexpr uint64_t PACK_DIRECTORY_SIZE = 48;
  // Handler tag of a deferred image, whose entries another image really holds.
  static constexpr char DEFERRED_TAG[4] = {'X', 'P', 'L', 'F'};

  const char *body() const { return reinterpret_cast<const char *>(&dir); }
  char *body() { return reinterpret_cast<char *>(&dir); }

  // A pack image keeps only its directory; its spans are offsets in the pack file, whose
  // path follows the directory. Meaningful for images with at least one file.
  bool isPack() const
  {
    const char *namesAt = reinterpret_cast<const char *>(dir.names);
    return namesAt >= body() + PACK_DIRECTORY_SIZE && dir.packWord != 0;
  }
  bool isDeferred() const { return isPack() && memcmp(&dir.handlerTag, DEFERRED_TAG, 4) == 0; }
  const char *packPath() const { return body() + dir.dirEnd; }

  // Index of the entry with exactly this name (byte-wise), or -1. Never allocates.
  int64_t findName(const char *name, size_t len) const;
};
