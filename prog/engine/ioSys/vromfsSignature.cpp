/*
 * Rebuilds the byte stream that a dump's signature covers, feeds it to a checker and returns the
 * checker's verdict. The header's packed word and the extension flags choose the stream: header,
 * extension, stored body and digest as they lie; the unpacked body; or the content of each entry,
 * then the names and the kind table. In the per-file form packed entries are decoded first, so the
 * stream does not depend on how they were packed. The caller's extra data comes last in each form.
 * The order of the parts belongs to the signed format, and a refused append or an entry that
 * cannot be fed makes the check fail.
 */
#include "prog/engine/ioSys/vromfsSignature.h"

#include <string.h>

#include <memory>

#include "prog/engine/ioSys/vromfsDictId.h"
#include "prog/engine/ioSys/zstdIo.h"
#include "prog/engine/ioSys/zstdLoadCB.h"

namespace
{
// The first byte of a BLK entry tells how the rest is held: 3 as it is, 4 as a zstd frame, 5 as a
// zstd frame that needs the dictionary.
constexpr uint8_t BLK_SHARED_NAMES = 3;
constexpr uint8_t BLK_SHARED_NAMES_ZSTD = 4;
constexpr uint8_t BLK_SHARED_NAMES_ZSTD_DICT = 5;
constexpr char BLK_SUFFIX[] = ".blk";
constexpr uint32_t NO_NAME_BIT = 0x80000000u;

// Copies the bytes because an offset into the body need not be a multiple of four.
uint32_t rd32(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The name of entry i of a raw directory, or null (also when it does not lie in the body).
const char *raw_name(const uint8_t *body, uint32_t size, uint32_t names_offset, uint32_t i)
{
  // Name slots are 8 bytes wide and the first 4 hold the offset. The caller must have made sure
  // that the table lies in the body.
  uint32_t at = rd32(body + names_offset + uint64_t(i) * 8);
  // The range test comes before size - at, which would wrap otherwise. Finding the terminator
  // inside the body lets callers use strcmp and strlen on the result.
  if ((at & NO_NAME_BIT) || at >= size || !memchr(body + at, 0, size - at))
    return nullptr;
  return reinterpret_cast<const char *>(body + at);
}

// An entry without a name sorts before all names, so the binary search can step over it.
int compare_raw(const char *stored, const char *name)
{
  if (!stored)
    return -1;
  return strcmp(stored, name);
}

// Writes the decoded bytes of one zstd frame, piece by piece through buffer. The entry
// must be exactly one frame: bytes after it, or a skippable frame, would be signed by
// nothing.
int feed_zstd(const uint8_t *data, uint32_t size, const ZSTD_DDict *dict, IGenSave &stream, void *buffer)
{
  // The magic number keeps out skippable frames, which decode to nothing, and the upper limit
  // keeps the int cast below in range.
  if (size < 4 || rd32(data) != ZSTD_MAGICNUMBER || size > uint32_t(INT32_MAX))
    return VROMFS_FEED_TRAILING_BYTES;
  size_t frame = ZSTD_findFrameCompressedSize(data, size);
  // A frame of 20 bytes in an entry of 23 is refused here, before anything is written.
  if (ZSTD_isError(frame) || frame != size)
    return VROMFS_FEED_TRAILING_BYTES;
  std::unique_ptr<char[]> own;
  // A caller with many entries passes one buffer for all of them; this allocation serves single
  // calls.
  if (!buffer)
  {
    own.reset(new char[VROMFS_FEED_BUFFER_SIZE]);
    buffer = own.get();
  }
  auto *piece = static_cast<char *>(buffer);
  try
  {
    ZstdLoadFromMemCB zin(data, int(size), dict, false, false);
    for (;;)
    {
      int got = 0;
      // readSome may give less than asked, so the piece is filled until it is full or the data
      // ends. A short piece then means the end: 40000 decoded bytes go out as 16384, 16384 and
      // 7232.
      while (got < VROMFS_FEED_BUFFER_SIZE)
      {
        int n = zin.readSome(piece + got, VROMFS_FEED_BUFFER_SIZE - got);
        if (n <= 0)
          break;
        got += n;
      }
      if (got > 0)
        stream.write(piece, got);
      if (got < VROMFS_FEED_BUFFER_SIZE)
        break;
    }
  }
  catch (const IGenLoad::LoadException &)
  {
    // Pieces decoded before the damage have been written already, so the stream is of no use after
    // this code.
    return VROMFS_FEED_CORRUPT_ENTRY;
  }
  return VROMFS_FEED_OK;
}

struct DictFree
{
  void operator()(ZSTD_DDict *d) const { zstd_destroy_ddict(d); }
};
using DictHolder = std::unique_ptr<ZSTD_DDict, DictFree>;

// The dictionary the image's name-map entry names, when the image holds it.
DictHolder find_dictionary(const uint8_t *body, uint32_t size, uint32_t names_offset, uint32_t data_offset, uint32_t count,
                           const uint8_t *kinds)
{
  int64_t nameMap = -1;
  if (count)
  {
    // Tries the last slot before searching by name. The kind table, when there is one, decides
    // instead of the name.
    bool lastIsMap = kinds ? kinds[count - 1] == VROMFS_KIND_NAME_MAP
                           : compare_raw(raw_name(body, size, names_offset, count - 1), VROMFS_NAME_MAP_ENTRY) == 0;
    nameMap = lastIsMap ? int64_t(count - 1) : find_in_raw_vromfs_directory(body, size, VROMFS_NAME_MAP_ENTRY);
  }
  if (nameMap < 0)
    return DictHolder(nullptr);
  // Data entries are 16 bytes wide and begin with offset and size. They are not range-checked
  // here; check_per_file runs check_vromfs_directory beforehand.
  const uint8_t *entry = body + data_offset + uint64_t(nameMap) * 16;
  VromfsByteSpan id = vromfs_name_map_dict_id(body + rd32(entry), rd32(entry + 4));
  if (!id.data)
    return DictHolder(nullptr);
  // The text size counts a terminator, so the suffix is copied one byte earlier, over it, and
  // brings its own.
  char fileName[VROMFS_DICT_ID_TEXT_SIZE + sizeof(VROMFS_DICT_SUFFIX)];
  dict_id_file_name(fileName, id.data);
  memcpy(fileName + VROMFS_DICT_ID_TEXT_SIZE - 1, VROMFS_DICT_SUFFIX, sizeof(VROMFS_DICT_SUFFIX));
  int64_t dictIndex = find_in_raw_vromfs_directory(body, size, fileName);
  if (dictIndex < 0)
    return DictHolder(nullptr);
  const uint8_t *dictEntry = body + data_offset + uint64_t(dictIndex) * 16;
  return DictHolder(zstd_create_ddict(body + rd32(dictEntry), rd32(dictEntry + 4), true));
}

// A null or empty part counts as success and leaves no trace in the stream.
bool append_part(IVromfsSignatureChecker &checker, const void *data, uint32_t size)
{
  return !data || size == 0 || checker.append(data, size);
}

bool append_extra(IVromfsSignatureChecker &checker, const VromfsExtraData *extra)
{
  return !extra || append_part(checker, extra->data, extra->size);
}

bool check_per_file(IVromfsSignatureChecker &checker, const VromfsDumpParts &parts, const VromfsExtraData *extra)
{
  VromfsDirectoryParts dp;
  // Must come first: the loops below read offsets and sizes from the body on the strength of this
  // check.
  if (!check_vromfs_directory(parts, dp))
    return false;
  const uint8_t *body = parts.body;
  uint32_t size = parts.bodySize;
  uint32_t namesOffset = rd32(body), dataOffset = rd32(body + 16), count = dp.fileCount;
  const uint8_t *kinds = nullptr;
  // Kinds are taken from the table when its leading byte is 1 and otherwise worked out per entry.
  // The table's bytes are fed further down in both cases.
  if (dp.kindTableSize && body[dp.kindTableOffset] == 1)
    kinds = body + dp.kindTableOffset + 1;
  DictHolder dict = find_dictionary(body, size, namesOffset, dataOffset, count, kinds);

  CheckerAdapter adapter(checker);
  std::unique_ptr<char[]> buffer(new char[VROMFS_FEED_BUFFER_SIZE]);
  for (uint32_t i = 0; i < count; i++)
  {
    const uint8_t *entry = body + dataOffset + uint64_t(i) * 16;
    uint32_t fileSize = rd32(entry + 4);
    // The offset of an empty entry is not used; body merely stands in as a non-null pointer.
    const uint8_t *data = fileSize ? body + rd32(entry) : body;
    int kind = kinds ? kinds[i] : vromfs_file_kind(raw_name(body, size, namesOffset, i), data, fileSize);
    // The feed result does not report a refused append, so the adapter is asked as well.
    if (feed_vromfs_file_to_checker(kind, data, fileSize, dict.get(), adapter, buffer.get()) != VROMFS_FEED_OK ||
        adapter.failed())
      return false;
  }
  dict.reset();
  // A refused append fails the check here too: a checker's "no" is never overridden.
  for (uint32_t i = 0; i < count; i++)
  {
    // The terminator is fed too, so the names ab, c and a, bc give different streams. An entry
    // without a name adds a single zero byte.
    const char *name = raw_name(body, size, namesOffset, i);
    if (!checker.append(name ? name : "", name ? uint32_t(strlen(name)) + 1 : 1))
      return false;
  }
  if (!append_part(checker, dp.kindTableSize ? body + dp.kindTableOffset : nullptr, dp.kindTableSize))
    return false;
  if (!append_extra(checker, extra))
    return false;
  return checker.check(parts.signature, parts.signatureSize);
}
} // namespace

void CheckerAdapter::write(const void *src, int n)
{
  // A negative n would become a huge size in the cast below.
  if (hasFailed || n <= 0)
    return;
  if (!checker.append(src, uint32_t(n)))
    hasFailed = true;
}

int vromfs_file_kind(const char *name, const void *data, uint64_t size)
{
  if (!name)
    return VROMFS_KIND_PLAIN;
  if (strcmp(name, VROMFS_NAME_MAP_ENTRY) == 0)
    return VROMFS_KIND_NAME_MAP;
  size_t len = strlen(name), suffix = sizeof(BLK_SUFFIX) - 1;
  // A one-byte ".blk" entry counts as plain, so its byte is fed; as a BLK entry it would feed
  // nothing.
  if (len < suffix || memcmp(name + len - suffix, BLK_SUFFIX, suffix) != 0 || size < 2 || !data)
    return VROMFS_KIND_PLAIN;
  uint8_t first = *static_cast<const uint8_t *>(data);
  bool sharedNames = first == BLK_SHARED_NAMES || first == BLK_SHARED_NAMES_ZSTD || first == BLK_SHARED_NAMES_ZSTD_DICT;
  return sharedNames ? VROMFS_KIND_BLK : VROMFS_KIND_PLAIN;
}

int feed_vromfs_file_to_checker(int kind, const void *data, uint32_t size, const ZSTD_DDict *dict, IGenSave &stream, void *buffer)
{
  const auto *bytes = static_cast<const uint8_t *>(data);
  // The two low bits decide, so 4 is handled like 0 and 5 like 1.
  switch (kind & 3)
  {
  case VROMFS_KIND_PLAIN:
    if (size)
      stream.write(bytes, int(size));
    return VROMFS_FEED_OK;
  case VROMFS_KIND_BLK:
    if (size <= 1)
      return VROMFS_FEED_UNSIGNED_ENTRY;
    switch (bytes[0])
    {
    // The form byte is left out, so the same payload in forms 3, 4 and 5 feeds the same bytes.
    case BLK_SHARED_NAMES: stream.write(bytes + 1, int(size - 1)); return VROMFS_FEED_OK;
    case BLK_SHARED_NAMES_ZSTD: return feed_zstd(bytes + 1, size - 1, nullptr, stream, buffer);
    case BLK_SHARED_NAMES_ZSTD_DICT:
      if (!dict)
        return VROMFS_FEED_NO_DICTIONARY;
      return feed_zstd(bytes + 1, size - 1, dict, stream, buffer);
    default: return VROMFS_FEED_UNSIGNED_ENTRY;
    }
  case VROMFS_KIND_NAME_MAP:
    if (size < VROMFS_NAME_MAP_HEADER_SIZE)
      return VROMFS_FEED_SHORT_NAME_MAP;
    // The header lies outside the zstd frame and is fed as it is; what follows must be exactly one
    // frame.
    stream.write(bytes, int(VROMFS_NAME_MAP_HEADER_SIZE));
    return feed_zstd(bytes + VROMFS_NAME_MAP_HEADER_SIZE, size - VROMFS_NAME_MAP_HEADER_SIZE, nullptr, stream, buffer);
  default: return VROMFS_FEED_INVALID_KIND;
  }
}

int64_t find_in_raw_vromfs_directory(const void *body_ptr, uint32_t body_size, const char *name)
{
  const auto *body = static_cast<const uint8_t *>(body_ptr);
  if (!body || !name || body_size < 8)
    return -1;
  uint32_t namesOffset = rd32(body), count = rd32(body + 4);
  // An empty directory would make hi -1 below. The 64-bit product keeps a huge count from wrapping
  // past the size test.
  if (count == 0 || namesOffset + uint64_t(count) * 8 > body_size)
    return -1;
  // Names must be sorted by strcmp. Both ends are tested first, so in the loop the name lies
  // strictly between entries lo and hi, and neighbours mean a miss. For bb among a, b, c, d/e: mid
  // 1 (b) moves lo to 1, mid 2 (c) moves hi to 2, result -1.
  int64_t lo = 0, hi = int64_t(count) - 1;
  int c = compare_raw(raw_name(body, body_size, namesOffset, uint32_t(lo)), name);
  if (c == 0)
    return lo;
  if (c > 0)
    return -1;
  c = compare_raw(raw_name(body, body_size, namesOffset, uint32_t(hi)), name);
  if (c == 0)
    return hi;
  if (c < 0)
    return -1;
  while (hi - lo > 1)
  {
    int64_t mid = lo + (hi - lo) / 2;
    c = compare_raw(raw_name(body, body_size, namesOffset, uint32_t(mid)), name);
    if (c == 0)
      return mid;
    if (c < 0)
      lo = mid;
    else
      hi = mid;
  }
  return -1;
}

bool check_vromfs_signature(IVromfsSignatureChecker *checker, const VromfsDumpParts &parts, const VromfsExtraData *extra)
{
  // A dump without a signature fails here; allowUnsigned is not consulted.
  if (!checker || !parts.signature || parts.signatureSize == 0 || !parts.header)
    return false;
  // Checked before extFlags() is used to choose between the unpacked forms.
  if (parts.isExtended() && (!parts.ext || parts.extSize < VROMFS_MIN_EXT_SIZE))
    return false;
  uint32_t word = parts.packedWord();
  if (word & VROMFS_SIGNED_UNPACKED)
  {
    if (parts.extFlags() & VROMFS_EXT_SIGNED_PER_FILE)
      return check_per_file(*checker, parts, extra);
    if (!append_part(*checker, parts.body, parts.bodySize) || !append_extra(*checker, extra))
      return false;
    return checker->check(parts.signature, parts.signatureSize);
  }
  // This form covers the body as stored, so nothing has to be unpacked before the check.
  if (!append_part(*checker, parts.header, VROMFS_HEADER_SIZE) || !append_part(*checker, parts.ext, parts.extSize) ||
      !append_part(*checker, parts.body, parts.bodySize) || !append_part(*checker, parts.digest, parts.digestSize) ||
      !append_extra(*checker, extra))
    return false;
  return checker->check(parts.signature, parts.signatureSize);
}
