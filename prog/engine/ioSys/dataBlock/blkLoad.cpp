// Filling a DataBlock from a stream, a text or a file: the kind is chosen by the first
// bytes, text goes to the parser, packed forms are unpacked first; load flags wrap it all.
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/ioSys/dataBlock/blkInternal.h"
#include "prog/engine/ioSys/dataBlock/blkSharedNameMap.h"
#include "prog/engine/ioSys/dataBlock/dataBlockParser.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/genStream.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/zlibLoadCB.h"
#include "prog/engine/log/log.h"

namespace
{
// Every way of loading a block meets here and leaves its outcome in FLG_VALID. A file is opened by
// load and passed on as a stream; loadFromStreamImpl then reads up to twelve header bytes and
// branches to a binary loader, to one round of inflating followed by a call to itself, or to the
// text parser. Binary results pass through finishBinaryLoad and refusals through failLoad. The
// variants with flags run the same functions inside a LoadFlagsScope. Loaders may replace the
// store, so flags needed afterwards are saved before they run.
constexpr int HEADER_SIZE = 12;
constexpr int TEXT_PIECE = 16384;
constexpr int NO_SIZE_HINT = -12;
// Deflate cannot expand data by more than about 1032:1; a larger claimed size is a lie.
constexpr uint64_t MAX_INFLATE_RATIO = 1032;

const unsigned char OBSOLETE_BINARY[8] = {'b', 'l', 'k', ' ', 0, '1', '.', '1'};
const unsigned char ZLIB_MAGIC[4] = {0, 'B', 'B', 'z'};
const unsigned char BBF_MAGIC[4] = {0, 'B', 'B', 'F'};

GenericRootIncludeFileResolver generic_root_resolver;
// Only the pointer is kept, so an installed resolver must outlive its use.
std::atomic<DataBlock::IIncludeFileResolver *> root_resolver{nullptr};

// Lowest byte first: the bytes 10 27 00 00 in hex give 0x2710, which is 10000. Each byte is
// widened before the shift so that a high top byte cannot land in the sign bit of an int.
uint32_t le32(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A zlib stream header: deflate method, window up to 32K, check bits right, no preset dictionary.
bool is_zlib_header(const unsigned char *p)
{
  // For example 78 9C passes: the low four bits of 78 are 8, the high four are 7, 0x789C is 30876
  // or 996 times 31, and bit 0x20 of 9C is clear.
  return (p[0] & 0x0F) == 8 && (p[0] >> 4) <= 7 && ((unsigned(p[0]) << 8) | p[1]) % 31 == 0 && !(p[1] & 0x20);
}

// Reads the packed bytes and inflates them into `out`; false for any inconsistency.
bool inflate_packed(IGenLoad &crd, uint32_t unpacked, uint32_t packed, int size_hint, std::string &out)
{
  // Refuses an impossible claim before anything is allocated. The extra 64 gives tiny inputs some
  // room: 10 packed bytes may claim up to 10384. The product is taken in 64 bits so it cannot
  // wrap.
  if (uint64_t(unpacked) > uint64_t(packed) * MAX_INFLATE_RATIO + 64)
    return false;
  // The hint counts the whole stream including the header already read, so a hint of 100 allows at
  // most 88 packed bytes. A negative hint skips this check.
  if (size_hint >= 0 && uint64_t(packed) > uint64_t(size_hint > HEADER_SIZE ? size_hint - HEADER_SIZE : 0))
    return false;
  // A negative size means the stream does not know its length; otherwise the packed bytes must fit
  // in what is left after the current position.
  const int64_t known = crd.targetDataSize();
  if (known >= 0 && int64_t(packed) > known - crd.tell())
    return false;
  // Read in pieces, so a short stream fails before a buffer of the claimed size exists.
  std::string in;
  char piece[TEXT_PIECE];
  while (in.size() < packed)
  {
    const int want = int(packed - in.size() < sizeof(piece) ? packed - in.size() : sizeof(piece));
    const int got = crd.readSome(piece, want);
    if (got <= 0)
      return false;
    in.append(piece, size_t(got));
  }
  // Packed bytes that do not begin with a zlib header are taken as bare deflate data.
  const bool raw = !(packed >= 2 && is_zlib_header(reinterpret_cast<const unsigned char *>(in.data())));
  InPlaceMemLoadCB src(in.data(), int(in.size()));
  ZlibLoadCB z(src, int(packed), raw, false);
  out.assign(unpacked, '\0');
  int done = 0;
  // The output must reach the claimed size exactly; a stream that ends early fails, even though
  // part of the data was good.
  while (done < int(unpacked))
  {
    const int got = z.readSome(out.data() + done, int(unpacked) - done);
    if (got <= 0)
      return false;
    done += got;
  }
  return true;
}
} // namespace

DataBlock::IIncludeFileResolver *blk_root_include_resolver() { return root_resolver.load(std::memory_order_relaxed); }

void DataBlock::setRootIncludeResolver(IIncludeFileResolver *resolver) { root_resolver.store(resolver, std::memory_order_relaxed); }

// Takes names that start with '%' as they are and puts the root in front of names that start with
// '#': with root "data", "#a/b.blk" becomes "data/a/b.blk". Other names, and the empty one, are
// refused and left unchanged.
bool GenericRootIncludeFileResolver::resolveIncludeFile(DynString &name)
{
  const char *s = name.str();
  if (!*s)
    return false;
  if (*s == '%')
    return true;
  if (*s != '#')
    return false;
  // Built in a separate string because s still points into name.
  DynString out;
  const SafeFmtArg a[] = {SafeFmtArg(rootDir), SafeFmtArg(s + 1)};
  out.printf(0, "%s/%s", a, 2);
  name.assign(out.str());
  return true;
}

void GenericRootIncludeFileResolver::setRoot(const char *root)
{
  if (!root || !*root)
    root = ".";
  strncpy(rootDir, root, sizeof(rootDir) - 1);
  // strncpy writes no terminator when the source fills the space, so the last byte is set by hand.
  rootDir[sizeof(rootDir) - 1] = 0;
}

const char *GenericRootIncludeFileResolver::root() const { return rootDir; }

// There is one shared resolver object, so a second call changes the root for everyone who uses it,
// and also replaces another resolver installed in between.
DataBlock::IIncludeFileResolver *set_root(const char *folder)
{
  generic_root_resolver.setRoot(folder);
  DataBlock::setRootIncludeResolver(&generic_root_resolver);
  return &generic_root_resolver;
}

bool resolve_root_include(DynString &name)
{
  DataBlock::IIncludeFileResolver *r = blk_root_include_resolver();
  return r && r->resolveIncludeFile(name);
}

// Returns false in every case, so that a caller can clear the valid flag and leave in one
// statement. It reports nothing; callers do that themselves where it is wanted.
bool DataBlock::failLoad()
{
  if (store)
    store->flags &= ~DataBlockStore::FLG_VALID;
  return false;
}

// Parses a buffer it may change in place. The text ends at its first NUL, and a newline is added
// so that the last line is closed like the others. The caller must set the valid flag from the
// result.
bool DataBlock::parseTextBuffer(DynString &text, const char *file_name, bool robust, ILoadObserver *observer)
{
  const uint32_t len = uint32_t(strlen(text.str()));
  if (len < text.length())
    text.resize(len + 1)[len] = 0;
  text.append("\n", 1);
  char *t = text.block();
  // A UTF-8 byte order mark is blanked with spaces, so the rest of the text need not move.
  if (len >= 3 && (unsigned char)t[0] == 0xEF && (unsigned char)t[1] == 0xBB && (unsigned char)t[2] == 0xBF)
    t[0] = t[1] = t[2] = ' ';
  DataBlockParser parser(text, file_name, robust, observer);
  return parser.parse(*this, true);
}

bool DataBlock::loadText(const char *text, size_t len, const char *file_name, ILoadObserver *observer)
{
  // Refusing here or for excessive length happens before the reset, so the block keeps its old
  // contents and only loses the valid flag.
  if (!store || (store->flags & DataBlockStore::FLG_BINARY_ONLY))
    return failLoad();
  // The mark is cut off before the empty check, so a text of just these three bytes loads as a
  // valid empty block.
  if (len > 2 && (unsigned char)text[0] == 0xEF && (unsigned char)text[1] == 0xBB && (unsigned char)text[2] == 0xBF)
    text += 3, len -= 3;
  if (len == 0)
  {
    reset();
    store->flags |= DataBlockStore::FLG_VALID;
    return true;
  }
  if (len > 0x7FFFFFF0u)
  {
    blk_report_read_error(this, file_name);
    return failLoad();
  }
  // The parser copies the text before the reset, which may free what `text` points into.
  DataBlockParser parser(text, len, file_name, store->flags & DataBlockStore::FLG_ROBUST, observer);
  // The name ".patch" is special: the block is not reset, so the text is parsed on top of what it
  // already holds, and the source name stays as it was.
  if (!file_name || strcmp(file_name, ".patch") != 0)
  {
    reset();
    if (file_name)
      store->setSourceName(file_name);
  }
  const bool ok = parser.parse(*this, true);
  if (ok)
    store->flags |= DataBlockStore::FLG_VALID;
  else
    store->flags &= ~DataBlockStore::FLG_VALID;
  return ok;
}

// Common end of the binary loads: sets the source name and valid flag and compacts on success,
// reports and clears the flag on failure.
bool DataBlock::finishBinaryLoad(bool ok, const char *file_name, uint32_t saved_flags)
{
  // A loader may leave the block without a store. A fresh one is made with the flags saved before
  // the load, so the robust setting still governs the report below, and the block is marked as its
  // owner.
  if (!store)
  {
    void *mem = default_heap_alloc(sizeof(DataBlockStore));
    store = new (mem) DataBlockStore();
    store->flags = saved_flags;
    nameIdAndFlags |= OWNER_BIT;
  }
  if (ok)
  {
    if (file_name)
      store->setSourceName(file_name);
    store->flags |= DataBlockStore::FLG_VALID;
    compact();
    return true;
  }
  blk_report_read_error(this, file_name);
  return failLoad();
}

// Loads kinds 3 to 5, which depend on the packed image behind the stream. The image, its raw bytes
// and its name map are checked in that order, each with its own message, before the body is read.
bool DataBlock::loadSharedKind(IGenLoad &crd, int kind, const char *file_name, uint32_t saved_flags)
{
  // A refusal here is a failed load: the valid flag goes with it.
  const char *err = nullptr;
  VromfsImage *img = crd.targetVromfs();
  if (!vromfs_check_shared_name_map(img, &err))
  {
    blk_report_read_error(this, file_name, err);
    return failLoad();
  }
  const RomDataSpan rom = crd.targetRomData();
  if (!rom.data)
  {
    char msg[160];
    snprintf(msg, sizeof msg, "bad ROM data for file: rom=(%p,%d) crd.tell()=%d)", rom.data, int(rom.size), crd.tell());
    blk_report_read_error(this, file_name, msg);
    return failLoad();
  }
  SharedNameMap *map = acquire_vromfs_name_map(img);
  if (!map)
  {
    blk_report_read_error(this, file_name, "failed to load shared namemap for binary format (\\3, \\4, \\5)");
    return failLoad();
  }
  // The mount table's read side stays held while a dictionary is in use, so an unmount
  // cannot free it under the decoder.
  struct Holds
  {
    SharedNameMap *map;
    ZSTD_DDict *dict = nullptr;
    bool readHold = false;
    // Runs on every exit, exceptions included. The read lock goes last because the dictionary must
    // be released while it is still held.
    ~Holds()
    {
      release_vromfs_dict(dict);
      release_vromfs_name_map(map);
      if (readHold)
        vromfs_read_unlock();
    }
  } holds{map};
  if (kind == 5)
  {
    vromfs_read_lock();
    // Noted right after locking, so the lock is given back even if getting the dictionary throws.
    holds.readHold = true;
    holds.dict = acquire_vromfs_dict(img);
  }
  // Kind 5 without a dictionary fails before its body is touched; kinds 3 and 4 are passed a null
  // one.
  const bool ok = (kind != 5 || holds.dict) && blk_load_shared_kind(*this, crd, kind, map, holds.dict, rom);
  return finishBinaryLoad(ok, file_name, saved_flags);
}

bool DataBlock::loadFromStream(IGenLoad &crd, const char *file_name, ILoadObserver *observer, int size_hint)
{
  return loadFromStreamImpl(crd, file_name, observer, size_hint, 0);
}

// zlib_depth is 0 for the caller's stream and 1 for the data inflated from it; at 1 another packed
// form is refused.
bool DataBlock::loadFromStreamImpl(IGenLoad &crd, const char *file_name, ILoadObserver *observer, int size_hint, int zlib_depth)
{
  if (!store)
    return false;
  reset();
  // Taken now because a binary loader may replace the store; finishBinaryLoad puts these flags
  // into a new one.
  const uint32_t savedFlags = store->flags;
  if (file_name)
    store->setSourceName(file_name);
  const bool binaryOnly = store->flags & DataBlockStore::FLG_BINARY_ONLY;
  try
  {
    unsigned char head[HEADER_SIZE];
    // Only one byte is read at first, because for kinds 1 to 5 the body starts right after it and
    // a full header read would swallow part of it. An empty stream is a valid empty block unless
    // only binary is allowed.
    if (crd.readSome(head, 1) != 1)
    {
      if (binaryOnly)
        return failLoad();
      store->flags |= DataBlockStore::FLG_VALID;
      return true;
    }
    int binaryKind = 0;
    if (head[0] >= 1 && head[0] <= 5)
    {
      if (head[0] >= 3)
        return loadSharedKind(crd, head[0], file_name, savedFlags);
      binaryKind = head[0];
    }
    int got = 1;
    if (!binaryKind)
    {
      // A stream may deliver fewer bytes than asked, so reading goes on until the header is full
      // or the stream ends.
      while (got < HEADER_SIZE)
      {
        const int n = crd.readSome(head + got, HEADER_SIZE - got);
        if (n <= 0)
          break;
        got += n;
      }
    }
    // Input shorter than twelve bytes cannot be one of the forms below and is treated as text, for
    // example the five bytes "a:i=1".
    if (!binaryKind && got == HEADER_SIZE)
    {
      if (memcmp(head, OBSOLETE_BINARY, 8) == 0)
      {
        blk_report_read_error(this, file_name, "obsolete binary BLK: format 1.1");
        return failLoad();
      }
      // Bytes 4 to 7 are not compared, so they may hold anything.
      if (head[0] == 0 && head[1] == 0 && head[2] == 'S' && head[3] == 'B' && head[8] == 0 && head[9] == 'b' && head[10] == 'l' &&
          head[11] == 'k')
      {
        blk_report_read_error(this, file_name, "obsolete text BLK in stream");
        return failLoad();
      }
      if (memcmp(head, ZLIB_MAGIC, 4) == 0)
      {
        std::string unpacked;
        // A packed form inside a packed form would only serve to multiply the expansion.
        if (zlib_depth > 0 || !inflate_packed(crd, le32(head + 4), le32(head + 8), size_hint, unpacked))
        {
          reset();
          blk_report_read_error(this, file_name);
          return failLoad();
        }
        InPlaceMemLoadCB inner(unpacked.data(), int(unpacked.size()));
        // The inflated bytes go through the same detection as a plain stream, now with their exact
        // size as the hint. The buffer lives until this call returns.
        return loadFromStreamImpl(inner, file_name, observer, int(unpacked.size()), zlib_depth + 1);
      }
      if (memcmp(head, BBF_MAGIC, 4) == 0)
      {
        // Two bytes, lowest first: 03 00 is version 3, while 03 01 would be 259 and is refused.
        const int version = head[4] | head[5] << 8;
        if (version != 3)
        {
          blk_report_wrong_format(this, file_name, version, 3);
          return failLoad();
        }
        // Minus one stands for this form, as positive values are the type bytes.
        binaryKind = -1;
      }
    }
    if (binaryKind)
    {
      const bool ok = binaryKind < 0 ? loadBbf3(crd, le32(head + 8)) : loadBinaryKind(crd, binaryKind, size_hint);
      return finishBinaryLoad(ok, file_name, savedFlags);
    }
    if (binaryOnly)
      return failLoad();
    // Text: the header bytes first, then the rest of the stream up to its first NUL.
    DynString text;
    if (size_hint != NO_SIZE_HINT && size_hint > 0)
      text.setCapacity(uint32_t(size_hint) + HEADER_SIZE);
    const void *nul = memchr(head, 0, size_t(got));
    // A NUL among the header bytes already ends the text, and then the rest of the stream is not
    // read. A header that came up short means the stream has ended as well.
    text.append(reinterpret_cast<const char *>(head), nul ? int(static_cast<const unsigned char *>(nul) - head) : got);
    if (!nul && got == HEADER_SIZE)
    {
      char piece[TEXT_PIECE];
      for (;;)
      {
        const int n = crd.readSome(piece, TEXT_PIECE);
        if (n <= 0)
          break;
        const void *z = memchr(piece, 0, size_t(n));
        text.append(piece, z ? int(static_cast<const char *>(z) - piece) : n);
        if (z || n < TEXT_PIECE)
          break;
      }
    }
    const bool ok = parseTextBuffer(text, file_name, store->flags & DataBlockStore::FLG_ROBUST, observer);
    if (ok)
      store->flags |= DataBlockStore::FLG_VALID;
    else
      store->flags &= ~DataBlockStore::FLG_VALID;
    return ok;
  }
  catch (const OrvanException &)
  {
    // Drops whatever was filled in before the exception, so the caller gets a plain failure and
    // not half a block.
    reset();
    blk_report_read_error(this, file_name);
    return failLoad();
  }
}

bool DataBlock::load(const char *file_name, ILoadObserver *observer)
{
  if (!store)
    return false;
  reset();
  if (!file_name || !*file_name)
  {
    // The flag is cleared before the report, so a reporter or the fatal path already finds the
    // block invalid.
    failLoad();
    blk_report_file_error(this, file_name, "invalid BLK filename");
    return false;
  }
  const bool robust = store->flags & DataBlockStore::FLG_ROBUST;
  std::string name = file_name;
  std::string withExt;
  FullFileLoadCB crd(nullptr);
  if (!crd.open(name.c_str(), VF_READ | VF_QUIET))
  {
    const size_t slash = name.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    // The extension is tried only if the last path part has no dot: "cfg.d/main" is tried again as
    // "cfg.d/main.blk", but "main.txt" is not. Both attempts are quiet, since the failure is
    // reported once below.
    if (last.find('.') == std::string::npos)
    {
      withExt = name + ".blk";
      if (crd.open(withExt.c_str(), VF_READ | VF_QUIET))
        name = withExt;
    }
  }
  if (!crd.fileHandle)
  {
    if (!robust)
      logwarn("BLK: failed to open file \"%s\" (%s)", name.c_str(), withExt.c_str());
    failLoad();
    // The hook runs before the report, and only when the missing file is about to count as fatal.
    if (!robust && missingFileIsFatal.load(std::memory_order_relaxed) && file_missing_hook)
      file_missing_hook(name.c_str());
    blk_report_file_error(this, name.c_str(), "BLK not found");
    return false;
  }
  if (ownsStore())
    store->setSourceName(name.c_str());
  int64_t len = crd.targetDataSize();
  if (len < 0)
    len = file_length(crd.fileHandle);
  // The length must fit an int because it is passed on as the size hint.
  if (len < 0 || len > 0x7FFFFFFF)
  {
    failLoad();
    blk_report_read_error(this, name.c_str());
    return false;
  }
  // The observer gets the name that really opened, with any added extension, and hears of empty
  // files too.
  if (observer)
    observer->fileLoaded(name.c_str());
  if (len == 0)
  {
    store->flags |= DataBlockStore::FLG_VALID;
    return true;
  }
  return loadFromStream(crd, name.c_str(), observer, int(len));
}

// --- Load flags -----------------------------------------------------------------------

namespace
{
// Applies load flags for the length of one load. The store flags are put back only if
// BLK_LOAD_RESTORE_FLAGS was given, while the switch for untyped params is always put back.
class LoadFlagsScope
{
public:
  LoadFlagsScope(DataBlock &b, unsigned flags) : blk(b), flags(flags)
  {
    DataBlockStore *s = blk.getStore();
    savedFlags = s ? s->flags : 0;
    // Robust brings quiet with it, so later queries on the block are silenced along with the load
    // errors.
    if (s && (flags & BLK_LOAD_ROBUST))
      s->flags |= DataBlockStore::FLG_ROBUST | DataBlockStore::FLG_QUIET;
    if (s && (flags & BLK_LOAD_BINARY_ONLY))
      s->flags |= DataBlockStore::FLG_BINARY_ONLY;
    savedUntyped = DataBlock::allowUntypedParams.load(std::memory_order_relaxed);
    if (flags & BLK_LOAD_UNTYPED_PARAMS)
      DataBlock::allowUntypedParams.store(true, std::memory_order_relaxed);
  }
  ~LoadFlagsScope()
  {
    // The store is fetched again, as the load may have given the block a new one.
    DataBlockStore *s = blk.getStore();
    if (s && (flags & BLK_LOAD_RESTORE_FLAGS))
    {
      const uint32_t mask = DataBlockStore::FLG_ROBUST | DataBlockStore::FLG_QUIET | DataBlockStore::FLG_BINARY_ONLY;
      // Quiet follows the saved robust flag and not its own old bit. Bits outside the mask, such
      // as FLG_VALID, keep what the load set.
      uint32_t keep = savedFlags & (DataBlockStore::FLG_ROBUST | DataBlockStore::FLG_BINARY_ONLY);
      if (savedFlags & DataBlockStore::FLG_ROBUST)
        keep |= DataBlockStore::FLG_QUIET;
      s->flags = (s->flags & ~mask) | keep;
    }
    if (flags & BLK_LOAD_UNTYPED_PARAMS)
      DataBlock::allowUntypedParams.store(savedUntyped, std::memory_order_relaxed);
  }

private:
  DataBlock &blk;
  unsigned flags;
  uint32_t savedFlags;
  bool savedUntyped;
};
} // namespace

bool DataBlock::loadWithFlags(const char *file_name, unsigned flags, ILoadObserver *observer)
{
  // The scope ends after the load has produced its result, so reports made during the load still
  // see the temporary flags.
  LoadFlagsScope scope(*this, flags);
  return load(file_name, observer);
}

bool DataBlock::loadTextWithFlags(const char *text, size_t len, unsigned flags, const char *file_name, ILoadObserver *observer)
{
  LoadFlagsScope scope(*this, flags);
  return loadText(text, len, file_name, observer);
}

bool DataBlock::loadFromStreamWithFlags(IGenLoad &crd, unsigned flags, const char *file_name, ILoadObserver *observer,
                                        int size_hint)
{
  LoadFlagsScope scope(*this, flags);
  return loadFromStream(crd, file_name, observer, size_hint);
}

// Reports only the robust and binary-only settings, read from the store; without a store the
// answer is 0.
unsigned DataBlock::getLoadFlags() const
{
  if (!store)
    return 0;
  return ((store->flags & DataBlockStore::FLG_ROBUST) ? BLK_LOAD_ROBUST : 0u) |
         ((store->flags & DataBlockStore::FLG_BINARY_ONLY) ? BLK_LOAD_BINARY_ONLY : 0u);
}

// Only adds: a flag absent from the argument stays as it was, and turning it off takes
// clearLoadFlags. The untyped and restore flags have no effect here, as they apply to a single
// load.
void DataBlock::setLoadFlags(unsigned flags)
{
  if (!store)
    return;
  if (flags & BLK_LOAD_ROBUST)
    store->flags |= DataBlockStore::FLG_ROBUST | DataBlockStore::FLG_QUIET;
  if (flags & BLK_LOAD_BINARY_ONLY)
    store->flags |= DataBlockStore::FLG_BINARY_ONLY;
}

void DataBlock::clearLoadFlags(unsigned flags)
{
  if (!store)
    return;
  if (flags & BLK_LOAD_ROBUST)
    store->flags &= ~(DataBlockStore::FLG_ROBUST | DataBlockStore::FLG_QUIET);
  if (flags & BLK_LOAD_BINARY_ONLY)
    store->flags &= ~DataBlockStore::FLG_BINARY_ONLY;
}
