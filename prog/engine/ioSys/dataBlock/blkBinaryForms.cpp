// The binary BLK forms: the name-map section, the body reader and writer, the plain (1) and
// zstd-packed (2) streams and the shared-name-map kinds read from a given map.
#include <exception>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <new>
#include <string.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "prog/engine/ioSys/chunkedMemStream.h"
#include "prog/engine/ioSys/dataBlock/blkBinary.h"
#include "prog/engine/ioSys/dataBlock/blkInternal.h"
#include "prog/engine/ioSys/dataBlock/blkParamCheck.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/fileOps.h"
#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/streamCopy.h"
#include "prog/engine/ioSys/zstdIo.h"
#include "prog/engine/ioSys/zstdLoadCB.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

// --- Varints ----------------------------------------------------------------------

void write_varint(IGenSave &cwr, uint32_t v)
{
  unsigned char b[5];
  int n = 0;
  while (v >= 0x80)
  {
    b[n++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  b[n++] = uint8_t(v);
  cwr.write(b, n);
}

static void put_varint(std::string &out, uint32_t v)
{
  while (v >= 0x80)
  {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

uint32_t read_varint(IGenLoad &crd)
{
  uint32_t v = 0;
  for (int i = 0; i < 5; i++)
  {
    uint8_t b;
    crd.read(&b, 1);
    v |= uint32_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80))
      break;
  }
  return v;
}

uint16_t read_varint16(IGenLoad &crd)
{
  uint32_t v = 0;
  for (int i = 0; i < 3; i++)
  {
    uint8_t b;
    crd.read(&b, 1);
    v |= uint32_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80))
      break;
  }
  return uint16_t(v);
}

// --- Name-map hash ----------------------------------------------------------------

static inline uint64_t mum(uint64_t a, uint64_t b)
{
  const unsigned __int128 r = (unsigned __int128)a * b;
  return uint64_t(r >> 64) + uint64_t(r);
}

static inline uint64_t le64(const unsigned char *p)
{
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

uint64_t blk_name_map_hash(const void *blob, size_t size, uint64_t seed)
{
  static constexpr uint64_t P[8] = {0x9ebdcae10d981691ull, 0x32b9b9b97a27ac7dull, 0x29b5584d83d35bbdull, 0x4b04e0e61401255full,
                                    0x25e8f7b1f1c9d027ull, 0x80d4c8c000f3e881ull, 0xbd1255431904b9ddull, 0x8a3bd4485eee6d81ull};
  const unsigned char *p = static_cast<const unsigned char *>(blob);
  uint64_t h = mum(seed + size, 0xc42b5e2e6480b23bull);
  size_t left = size;
  while (left > 64)
  {
    h = mum(h ^ mum(le64(p) ^ P[0], le64(p + 8) ^ P[1]) ^ mum(le64(p + 16) ^ P[2], le64(p + 24) ^ P[3]) ^
                mum(le64(p + 32) ^ P[4], le64(p + 40) ^ P[5]) ^ mum(le64(p + 48) ^ P[6], le64(p + 56) ^ P[7]),
            0x7b51ec3d22f7096full);
    p += 64;
    left -= 64;
  }
  for (int i = 0; left >= 8; i++, p += 8, left -= 8)
    h ^= mum(le64(p), P[i]);
  if (left)
  {
    uint64_t t = 0;
    for (size_t i = 0; i < left; i++)
      t |= uint64_t(p[i]) << (8 * i);
    h ^= mum(t, 0xaf47d47c99b1461bull);
  }
  const uint64_t r = mum(h, h);
  return r ? r : 1;
}

// --- Name-map section -------------------------------------------------------------

static int64_t bytes_left(IGenLoad &crd)
{
  const int64_t size = crd.targetDataSize();
  if (size < 0)
    return -1;
  const int64_t left = size - crd.tell();
  return left < 0 ? 0 : left;
}

bool name_map_add_new(DataBlockNameMap &names, const char *name)
{
  if (!name)
    return false;
  const size_t len = strlen(name);
  if (names.getNameId(name, len) != OAHashNameMapBase::NO_ID)
    return false;
  return names.addNameId(name, len) != OAHashNameMapBase::NO_ID;
}

bool write_name_map(IGenSave &cwr, const DataBlockNameMap &names, uint64_t *out_hash)
{
  try
  {
    const uint32_t n = names.nameCount();
    std::string out;
    put_varint(out, n);
    if (!n)
    {
      if (out_hash)
        *out_hash = 0;
      cwr.write(out.data(), int(out.size()));
      return true;
    }
    std::string blob;
    for (uint32_t i = 0; i < n; i++)
    {
      uint32_t len = 0;
      const char *s = names.getName(i, &len);
      blob.append(s ? s : "", s ? len : 0);
      blob.push_back('\0');
    }
    if (blob.size() > 0x10000000u)
      throw IGenSave::SaveException("name map too large", cwr.tell());
    put_varint(out, uint32_t(blob.size()));
    if (out_hash)
      *out_hash = blk_name_map_hash(blob.data(), blob.size(), n);
    cwr.write(out.data(), int(out.size()));
    cwr.write(blob.data(), int(blob.size()));
    return true;
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}

namespace
{
// Frees a default-heap block unless it was handed on.
struct HeapBlock
{
  char *p = nullptr;
  ~HeapBlock() { default_heap_free(p); }
};

// A name blob of s bytes is kept with at least one NUL after it (which ends a final name
// without its own) and zeros up to a multiple of 64 bytes, so that it can be scanned a
// word or a vector register at a time.
constexpr size_t BLOB_PAD = 64;

size_t padded_blob_size(uint32_t s)
{
  return (size_t(s) + BLOB_PAD) & ~(BLOB_PAD - 1);
}

// Reads the s bytes of a name blob into a default-heap block of padded_blob_size(s) bytes;
// null when it cannot be allocated.
char *read_name_blob(IGenLoad &crd, uint32_t s, int64_t left)
{
  HeapBlock blob;
  if (left >= 0)
  {
    blob.p = static_cast<char *>(default_heap()->tryAlloc(padded_blob_size(s)));
    if (!blob.p)
      return nullptr;
    crd.read(blob.p, int(s));
  }
  else
  {
    // A source of unknown length (a decompressing stream) cannot vouch for the declared
    // size: the blob grows only as bytes really arrive, so a few forged bytes cannot make
    // it allocate hundreds of megabytes; a short source ends in LoadException as usual.
    std::vector<char> grown;
    try
    {
      constexpr uint32_t STEP = 1u << 20;
      for (uint32_t got = 0; got < s;)
      {
        const uint32_t piece = s - got < STEP ? s - got : STEP;
        grown.resize(size_t(got) + piece);
        crd.read(grown.data() + got, int(piece));
        got += piece;
      }
    }
    catch (const std::bad_alloc &)
    {
      return nullptr;
    }
    blob.p = static_cast<char *>(default_heap()->tryAlloc(padded_blob_size(s)));
    if (!blob.p)
      return nullptr;
    memcpy(blob.p, grown.data(), s);
  }
  memset(blob.p + s, 0, padded_blob_size(s) - s);
  char *out = blob.p;
  blob.p = nullptr;
  return out;
}

// Finding the names of a padded blob of s bytes: the first n NULs end them. The scans keep
// every running count in locals: kept in the map's fields, each name would wait for the
// store of the count before it.
struct BlobScan
{
  DataBlockNameMap &names;
  const char *blob;
  uint32_t s, n;
  bool adopted;
};

struct ScanCursor
{
  uint64_t *items;
  uint32_t count, capacity;
  uint32_t start = 0;
};

// Stores a name of an unadopted blob: 2^32 + its packed location, or 0 when the storage
// cannot take it. Out of line, so that the scans keep the location in a register.
__attribute__((noinline)) uint64_t copy_name(const BlobScan &scan, uint32_t start, uint32_t len)
{
  uint32_t location = 0;
  if (!scan.names.storage.storeText(scan.blob + start, len, location))
    return 0;
  return uint64_t(1) << 32 | location;
}

enum class ScanStep
{
  MORE,
  DONE,
  FAILED
};

// Records the name ending at the NUL at offset `nul` as the map's next name reference,
// copied into the storage unless it adopted the blob. FAILED when a name would start past
// the blob (only padding is left) or the storage cannot take its copy.
__attribute__((always_inline)) inline ScanStep end_name(const BlobScan &scan, ScanCursor &c, uint32_t nul)
{
  if (c.start >= scan.s)
    return ScanStep::FAILED;
  const uint32_t len = nul - c.start;
  uint32_t location = c.start;
  if (!scan.adopted)
  {
    const uint64_t copied = copy_name(scan, c.start, len);
    if (!copied)
      return ScanStep::FAILED;
    location = uint32_t(copied);
  }
  const uint64_t ref = uint64_t(len) << 32 | location;
  if (c.count < c.capacity)
    c.items[c.count++] = ref;
  else
  {
    // Grown by the map's own rule.
    OAHashNameMapBase::NameRefs &refs = scan.names.nameRefs;
    refs.count = c.count;
    refs.push(ref);
    c = ScanCursor{refs.items, refs.count, refs.capacity, c.start};
  }
  c.start = nul + 1;
  return c.count == scan.n ? ScanStep::DONE : ScanStep::MORE;
}

ScanCursor start_scan(const BlobScan &scan)
{
  const OAHashNameMapBase::NameRefs &refs = scan.names.nameRefs;
  return ScanCursor{refs.items, refs.count, refs.capacity};
}

bool finish_scan(const BlobScan &scan, const ScanCursor &c, ScanStep step)
{
  scan.names.nameRefs.count = c.count;
  return step == ScanStep::DONE;
}

bool scan_blob_words(const BlobScan &scan)
{
  constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
  ScanCursor c = start_scan(scan);
  for (uint32_t at = 0; at <= scan.s; at += 8)
  {
    uint64_t w;
    memcpy(&w, scan.blob + at, 8);
    // The top bit of each zero byte, exactly (no borrow runs between the bytes).
    for (uint64_t zeros = ~(((w & LOW7) + LOW7) | w | LOW7); zeros; zeros &= zeros - 1)
      if (const ScanStep step = end_name(scan, c, at + uint32_t(__builtin_ctzll(zeros) >> 3)); step != ScanStep::MORE)
        return finish_scan(scan, c, step);
  }
  return finish_scan(scan, c, ScanStep::FAILED);
}

#if defined(__x86_64__)
// 64 bytes a step: the loop over a register's NULs ends (and mispredicts) once per 64
// bytes instead of once per word.
__attribute__((target("avx512f,avx512bw"))) bool scan_blob_vector(const BlobScan &scan)
{
  ScanCursor c = start_scan(scan);
  const __m512i zero = _mm512_setzero_si512();
  for (uint32_t at = 0; at <= scan.s; at += 64)
  {
    const __m512i bytes = _mm512_loadu_si512(scan.blob + at);
    for (uint64_t zeros = _mm512_cmpeq_epi8_mask(bytes, zero); zeros; zeros &= zeros - 1)
      if (const ScanStep step = end_name(scan, c, at + uint32_t(__builtin_ctzll(zeros))); step != ScanStep::MORE)
        return finish_scan(scan, c, step);
  }
  return finish_scan(scan, c, ScanStep::FAILED);
}

// The same 32 bytes a step, for processors without the wider unit.
__attribute__((target("avx2"))) bool scan_blob_avx2(const BlobScan &scan)
{
  ScanCursor c = start_scan(scan);
  const __m256i zero = _mm256_setzero_si256();
  for (uint32_t at = 0; at <= scan.s; at += 32)
  {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(scan.blob + at));
    for (uint32_t zeros = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, zero))); zeros; zeros &= zeros - 1)
      if (const ScanStep step = end_name(scan, c, at + uint32_t(__builtin_ctz(zeros))); step != ScanStep::MORE)
        return finish_scan(scan, c, step);
  }
  return finish_scan(scan, c, ScanStep::FAILED);
}

bool wide_scan_available()
{
  static const bool yes = []
  {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }();
  return yes;
}
#endif

bool vector_scan_available()
{
#if defined(__x86_64__)
  static const bool yes = []
  {
    __builtin_cpu_init();
    return wide_scan_available() || __builtin_cpu_supports("avx2");
  }();
  return yes;
#else
  return false;
#endif
}

// Records the extents of the first n names of the blob as the map's name references.
// False when the blob holds fewer.
bool add_blob_names(const BlobScan &scan, bool vector)
{
#if defined(__x86_64__)
  if (vector)
    return wide_scan_available() ? scan_blob_vector(scan) : scan_blob_avx2(scan);
#endif
  (void)vector;
  return scan_blob_words(scan);
}

// Gives every name read a table slot unless an equal name came before it: a repeated name
// keeps its own id, and look-ups by text keep finding the first one. The table has room
// for all of them (reserved for n). Hashed a batch at a time, so that the batch's slots are
// on their way to the cache while the names before them are placed.
void index_names(DataBlockNameMap &names, const char *text, bool adopted)
{
  uint32_t *const hashes = names.hashes;
  uint32_t *const ids = names.ids;
  const uint32_t mask = names.mask;
  const uint64_t *const refs = names.nameRefs.items;
  const uint32_t n = names.nameRefs.count;
  uint32_t used = names.used;
  bool collisions = names.collisions;

  constexpr uint32_t BATCH = 16;
  const char *batchNames[BATCH];
  uint32_t batchHashes[BATCH];
  for (uint32_t first = 0; first < n; first += BATCH)
  {
    const uint32_t count = n - first < BATCH ? n - first : BATCH;
    for (uint32_t j = 0; j < count; j++)
    {
      const uint64_t ref = refs[first + j];
      const char *name = adopted ? text + uint32_t(ref) : names.storage.textAt(uint32_t(ref));
      const uint32_t h = DataBlockNameMap::hash(name, uint32_t(ref >> 32));
      __builtin_prefetch(hashes + (h & mask));
      batchNames[j] = name;
      batchHashes[j] = h;
    }
    for (uint32_t j = 0; j < count; j++)
    {
      const uint32_t id = first + j, h = batchHashes[j];
      const uint32_t len = uint32_t(refs[id] >> 32);
      // One walk of the chain both looks for the name and finds the free slot at its end.
      uint32_t slot = h & mask;
      bool repeated = false;
      for (uint32_t at; (at = hashes[slot]) != 0; slot = (slot + 1) & mask)
      {
        if (at != h)
          continue;
        const uint32_t other = ids[slot];
        if (other != OAHashNameMapBase::NO_ID && names.nameEquals(other, batchNames[j], len))
        {
          repeated = true;
          break;
        }
        // Without a recorded collision look-ups trust the first equal hash: record it.
        collisions = true;
      }
      if (repeated)
        continue;
      hashes[slot] = h;
      ids[slot] = id;
      used++;
    }
  }
  names.used = used;
  names.collisions = collisions;
}

bool read_name_map_with(IGenLoad &crd, DataBlockNameMap &names, uint64_t *out_hash, bool vector)
{
  names.clear();
  if (out_hash)
    *out_hash = 0;
  const uint32_t n = read_varint(crd);
  if (!n)
    return true;
  const uint32_t s = read_varint(crd);
  // Every name takes at least its NUL: a count above the blob size cannot be honest, and
  // is refused before any table is sized for it.
  if (s == 0 || s > 0x10000000u || n > s)
    return false;
  const int64_t left = bytes_left(crd);
  if (left >= 0 && int64_t(s) > left)
    return false;
  HeapBlock blob;
  blob.p = read_name_blob(crd, s, left);
  if (!blob.p)
    return false;
  if (out_hash)
    *out_hash = blk_name_map_hash(blob.p, s, n);
  // The blob itself becomes the storage of the names, their offsets in it their locations
  // (a very large one is copied name by name instead).
  const bool adopted = names.storage.adoptFirstBlock(blob.p, s + 1);
  const char *text = blob.p;
  if (adopted)
    blob.p = nullptr;
  // The names are found first: the table is then sized for names that are really there.
  // Until then the references are sized for what the blob can hold at a typical name
  // length and grow past that only as real names are found.
  names.nameRefs.reserve(n < s / 8 + 16 ? n : s / 8 + 16);
  if (!add_blob_names(BlobScan{names, text, s, n, adopted}, vector))
    return false;
  names.reserve(n);
  index_names(names, text, adopted);
  names.shrink_to_fit();
  return true;
}
} // namespace

bool read_name_map(IGenLoad &crd, DataBlockNameMap &names, uint64_t *out_hash)
{
  return read_name_map_with(crd, names, out_hash, vector_scan_available());
}

bool read_name_map_portable(IGenLoad &crd, DataBlockNameMap &names, uint64_t *out_hash)
{
  return read_name_map_with(crd, names, out_hash, false);
}

// --- Body reader ------------------------------------------------------------------

static void read_big(IGenLoad &crd, char *dst, uint64_t n)
{
  while (n)
  {
    const int piece = n > 0x40000000u ? 0x40000000 : int(n);
    crd.read(dst, piece);
    dst += piece;
    n -= uint64_t(piece);
  }
}

namespace
{
// The records of the params are read and checked a slice at a time, while the slice is
// still in the cache.
constexpr uint64_t PARAM_SLICE = 8192;

// Where the body's bytes come from. From a memory stream they are read in place: records
// are checked as they are copied and varints decoded without one virtual read per byte;
// running off the end throws as the stream itself would. Any other stream is read through.
class BodySource
{
public:
  explicit BodySource(IGenLoad &crd) : crd(crd)
  {
    if (!dynamic_cast<MemGeneralLoadCB *>(&crd))
      return;
    const RomDataSpan rom = crd.targetRomData();
    const int64_t pos = crd.tell();
    if (!rom.data || pos < 0 || pos > rom.size)
      return;
    at = static_cast<const uint8_t *>(rom.data) + pos;
    end = static_cast<const uint8_t *>(rom.data) + rom.size;
    start = at;
  }
  ~BodySource()
  {
    if (start && !std::uncaught_exceptions())
      crd.seekTo(int(crd.tell() + (at - start)));
  }
  BodySource(const BodySource &) = delete;
  BodySource &operator=(const BodySource &) = delete;

  void read(void *dst, uint64_t n)
  {
    if (!start)
      return read_big(crd, static_cast<char *>(dst), n);
    need(n);
    memcpy(dst, at, size_t(n));
    at += n;
  }

  // Copies n param records to dst and checks them; a source that ends early throws even
  // when a record before its end was refused.
  bool readParams(DataBlock::Param *dst, uint64_t n, const ParamRecordChecks &checks)
  {
    if (start)
    {
      need(n * 8);
      const bool ok = checks.copyAndCheck(dst, at, size_t(n));
      at += n * 8;
      return ok;
    }
    bool ok = true;
    for (uint64_t done = 0; done < n;)
    {
      const uint64_t piece = n - done < PARAM_SLICE ? n - done : PARAM_SLICE;
      read_big(crd, reinterpret_cast<char *>(dst + done), piece * 8);
      ok = checks.copyAndCheck(dst + done, dst + done, size_t(piece)) && ok;
      done += piece;
    }
    return ok;
  }

  // Most varints of a body take one or two bytes: those are decoded here, in line.
  uint32_t varint(int max_bytes)
  {
    if (end - at >= 2)
    {
      const uint8_t b0 = at[0], b1 = at[1];
      if (b0 < 0x80)
      {
        at += 1;
        return b0;
      }
      if (b1 < 0x80)
      {
        at += 2;
        return uint32_t(b0 & 0x7F) | uint32_t(b1) << 7;
      }
    }
    return varintSlow(max_bytes);
  }

  // Whether the bytes are read in place, and the place: loops over many records keep the
  // position in a register (InPlaceVarints) and hand it back when done.
  bool inPlace() const { return start != nullptr; }
  const uint8_t *cursor() const { return at; }
  const uint8_t *limit() const { return end; }
  void setCursor(const uint8_t *p) { at = p; }

private:
  __attribute__((noinline)) uint32_t varintSlow(int max_bytes)
  {
    if (!start)
      return max_bytes == 5 ? read_varint(crd) : read_varint16(crd);
    uint32_t v = 0;
    for (int i = 0; i < max_bytes; i++)
    {
      if (at == end)
        throw IGenLoad::LoadException("read error", int(crd.tell() + (at - start)));
      const uint8_t b = *at++;
      v |= uint32_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80))
        break;
    }
    return max_bytes == 5 ? v : uint16_t(v);
  }

  void need(uint64_t n) const
  {
    if (n > uint64_t(end - at))
      throw IGenLoad::LoadException("read error", int(crd.tell() + (end - start)));
  }

  IGenLoad &crd;
  const uint8_t *start = nullptr, *at = nullptr, *end = nullptr;
};

// The varints of an in-place source, decoded from a local position. Kept in the source,
// the position would go through memory between every two varints, each waiting for the
// store before it. Near the end, where a varint may run past it, the source's own checked
// decoding takes over.
class InPlaceVarints
{
public:
  explicit InPlaceVarints(BodySource &src) : src(src), at(src.cursor()), end(src.limit()) {}
  InPlaceVarints(const InPlaceVarints &) = delete;
  InPlaceVarints &operator=(const InPlaceVarints &) = delete;

  // Up to max_bytes bytes (5 or 3), decoded like BodySource::varint.
  __attribute__((always_inline)) uint32_t operator()(int max_bytes)
  {
    if (end - at < 5)
    {
      const Checked c = checked(src, at, max_bytes);
      at = c.at;
      return c.value;
    }
    uint32_t b = *at++;
    if (b < 0x80)
      return b;
    uint32_t v = b & 0x7F;
    for (int i = 1; i < max_bytes; i++)
    {
      b = *at++;
      v |= (b & 0x7F) << (7 * i);
      if (b < 0x80)
        break;
    }
    return max_bytes == 5 ? v : uint16_t(v);
  }

  void finish() { src.setCursor(at); }

private:
  struct Checked
  {
    uint32_t value;
    const uint8_t *at;
  };
  // Static and by value: the position never has its address taken.
  __attribute__((noinline)) static Checked checked(BodySource &src, const uint8_t *at, int max_bytes)
  {
    src.setCursor(at);
    const uint32_t v = src.varint(max_bytes);
    return Checked{v, src.cursor()};
  }

  BodySource &src;
  const uint8_t *at;
  const uint8_t *const end;
};
} // namespace

bool DataBlock::loadBinaryBody(IGenLoad &crd, const SharedNameMap *shared)
{
  uint32_t flags = DataBlockStore::FLG_VALID;
  if (store)
  {
    if (!ownsStore())
      return false;
    flags = store->flags;
  }
  destroySubBlocks();
  releaseStorage();
  store = nullptr;
  nameIdAndFlags = 0;
  paramsCount = blocksCount = 0;
  firstBlock = paramsOfs = 0;

  void *mem = default_heap_alloc(sizeof(DataBlockStore));
  store = new (mem) DataBlockStore();
  store->flags = flags;
  nameIdAndFlags = OWNER_BIT;
  if (shared)
  {
    store->shared = const_cast<SharedNameMap *>(shared);
    store->shared->useCount.fetch_add(1, std::memory_order_acq_rel);
  }

  if (!read_name_map(crd, store->names, nullptr))
    return false;
  const uint64_t totalNames = uint64_t(store->sharedNameCount()) + store->names.nameCount();
  if (totalNames > MAX_NAME_ID + 1)
    return false;

  const uint64_t b = read_varint(crd);
  const uint64_t p = read_varint(crd);
  const uint64_t d = read_varint(crd);
  if (b == 0)
    return false;
  // Everything in 64 bits: the sum can pass 2^32 long before any count does.
  const uint64_t dataRounded = (d + 3) & ~uint64_t(3);
  const uint64_t paramsEnd = (dataRounded + p * 8 + 7) & ~uint64_t(7);
  const uint64_t total = paramsEnd + b * sizeof(DataBlock);
  const uint64_t leastInput = d + p * 8 + b * 3;
  const int64_t left = bytes_left(crd);
  if (left >= 0 ? leastInput > uint64_t(left) : total > BLK_BINARY_UNKNOWN_SOURCE_CAP)
    return false;
  if (total > 0xFFFFFFF0u)
    return false;
  char *buf = static_cast<char *>(default_heap()->tryAlloc(size_t(total)));
  if (!buf)
    return false;
  struct Guard
  {
    char *p;
    ~Guard() { default_heap_free(p); }
  } guard{buf};

  BodySource src(crd);
  src.read(buf, d);
  memset(buf + d, 0, size_t(dataRounded - d));
  const void *lastNul = d ? memrchr(buf, 0, size_t(d)) : nullptr;
  const uint64_t stringEnd = lastNul ? uint64_t(static_cast<const char *>(lastNul) - buf) + 1 : 0;
  const ParamRecordChecks checks{uint32_t(totalNames), uint32_t(d), uint32_t(stringEnd)};
  // The verdict on the records waits until the blocks were read too: a stream that ends
  // early throws whatever came before its end.
  const bool paramsValid = src.readParams(reinterpret_cast<Param *>(buf + dataRounded), p, checks);
  memset(buf + dataRounded + p * 8, 0, size_t(paramsEnd - dataRounded - p * 8));

  DataBlock *blocks = reinterpret_cast<DataBlock *>(buf + paramsEnd);
  uint64_t paramSum = 0, subSum = 0;
  // `next(max_bytes)` gives the next varint of the records.
  auto readBlocks = [&](auto &&next) __attribute__((always_inline))
  {
    for (uint64_t k = 0; k < b; k++)
    {
      const uint32_t name = next(5);
      const uint16_t pc = uint16_t(next(3));
      const uint16_t bc = uint16_t(next(3));
      const uint32_t first = bc ? next(5) : 0;
      if (name > totalNames || paramSum + pc > p)
        return false;
      // Breadth-first order fixes where each block's children start; any other index could
      // make a block its own descendant or give two parents one child.
      if (bc && (first != subSum + 1 || subSum + 1 + bc > b))
        return false;
      DataBlock &blk = blocks[k];
      blk.store = store;
      blk.nameIdAndFlags = name & NAME_MASK;
      blk.paramsCount = pc;
      blk.blocksCount = bc;
      blk.firstBlock = first;
      blk.paramsOfs = uint32_t(dataRounded + paramSum * 8);
      blk.rwBuf = nullptr;
      paramSum += pc;
      subSum += bc;
    }
    return true;
  };
  bool blocksValid = false;
  if (src.inPlace())
  {
    InPlaceVarints in(src);
    blocksValid = readBlocks(in);
    in.finish();
  }
  else
    blocksValid = readBlocks([&](int max_bytes) { return src.varint(max_bytes); });
  if (!blocksValid || paramSum != p || subSum != b - 1 || !paramsValid)
    return false;

  store->packedData = buf;
  guard.p = nullptr;
  store->packedDataSize = uint32_t(total);
  store->packedBlockCount = uint32_t(b);
  store->packedBlocksOfs = uint32_t(paramsEnd);
  const DataBlock &r0 = blocks[0];
  nameIdAndFlags = (r0.nameIdAndFlags & NAME_MASK) | OWNER_BIT;
  paramsCount = r0.paramsCount;
  blocksCount = r0.blocksCount;
  firstBlock = r0.firstBlock;
  paramsOfs = r0.paramsOfs;
  return true;
}

// --- Body writer ------------------------------------------------------------------

namespace
{
struct BodyWriter
{
  const SharedNameMap *shared;
  uint32_t sharedCount;
  const DataBlockNameMap *written;
  bool rewrite;

  std::string data;
  std::unordered_multimap<uint64_t, uint32_t> runs;

  int lookupName(const char *s) const
  {
    if (!s)
      return -1;
    const size_t len = strlen(s);
    uint32_t id = written->getNameId(s, len);
    if (id != OAHashNameMapBase::NO_ID)
      return int(sharedCount + id);
    if (shared)
    {
      id = shared->getNameId(s, len);
      if (id != OAHashNameMapBase::NO_ID)
        return int(id);
    }
    return -1;
  }

  int mapId(const DataBlock *b, int id) const { return rewrite ? lookupName(b->nameOfId(id)) : id; }

  uint32_t addBytes(const void *bytes, size_t len)
  {
    uint64_t h = 1469598103934665603ull ^ len;
    const unsigned char *c = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < len; i++)
      h = (h ^ c[i]) * 1099511628211ull;
    auto range = runs.equal_range(h);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second + len <= data.size() && memcmp(data.data() + it->second, bytes, len) == 0)
        return it->second;
    const uint32_t ofs = uint32_t(data.size());
    data.append(static_cast<const char *>(bytes), len);
    runs.emplace(h, ofs);
    return ofs;
  }

  void write(IGenSave &cwr, const DataBlock *root)
  {
    std::vector<const DataBlock *> order{root};
    for (size_t k = 0; k < order.size(); k++)
      for (uint32_t i = 0; i < order[k]->blockCount(); i++)
        order.push_back(order[k]->getBlock(i));
    size_t paramTotal = 0;
    for (const DataBlock *b : order)
      paramTotal += b->paramCount();
    if (order.size() > 0xFFFFFFFFu || paramTotal > 0x1FFFFFFFu)
      throw IGenSave::SaveException("BLK tree too large", cwr.tell());

    std::vector<DataBlock::Param> recs;
    recs.reserve(paramTotal);
    for (const DataBlock *b : order)
    {
      const DataBlock::Param *ps = b->getParamsPtr();
      for (uint32_t i = 0; i < b->paramCount(); i++)
      {
        DataBlock::Param r = ps[i];
        if (rewrite && r.nameId() != DataBlock::UNNAMED_PARAM_ID)
          r.nameIdAndType = (uint32_t(mapId(b, int(r.nameId()))) & 0xFFFFFFu) | (r.nameIdAndType & 0xFF000000u);
        if (r.type() == DataBlock::TYPE_STRING && (!(r.v & 0x80000000u) || rewrite))
        {
          const char *text = static_cast<const char *>(b->paramValuePtr(ps[i]));
          if (!text)
            text = "";
          const int id = lookupName(text);
          r.v = id >= 0 ? (uint32_t(id) | 0x80000000u) : addBytes(text, strlen(text) + 1);
        }
        recs.push_back(r);
      }
    }

    std::string tail;
    bool padded = false;
    size_t ri = 0;
    uint32_t subSum = 0;
    for (const DataBlock *b : order)
    {
      const DataBlock::Param *ps = b->getParamsPtr();
      for (uint32_t i = 0; i < b->paramCount(); i++, ri++)
      {
        const int type = int(recs[ri].type());
        if (!DataBlock::isDataAreaType(type))
          continue;
        if (!padded)
        {
          data.resize((data.size() + 3) & ~size_t(3), '\0');
          padded = true;
        }
        recs[ri].v = addBytes(b->paramValuePtr(ps[i]), DataBlock::typeValueSize(type));
      }
      const int nameId = b->getNameId();
      put_varint(tail, uint32_t((nameId < 0 ? -1 : mapId(b, nameId)) + 1));
      put_varint(tail, b->paramCount());
      put_varint(tail, b->blockCount());
      if (b->blockCount())
      {
        put_varint(tail, subSum + 1);
        subSum += b->blockCount();
      }
    }
    if (data.size() > 0x7FFFFFFFu)
      throw IGenSave::SaveException("BLK data too large", cwr.tell());

    std::string head;
    put_varint(head, uint32_t(order.size()));
    put_varint(head, uint32_t(recs.size()));
    put_varint(head, uint32_t(data.size()));
    cwr.write(head.data(), int(head.size()));
    if (!data.empty())
      cwr.write(data.data(), int(data.size()));
    if (!recs.empty())
      cwr.write(recs.data(), int(recs.size() * 8));
    cwr.write(tail.data(), int(tail.size()));
  }
};

void collect_used_names(const DataBlock *root, DataBlockNameMap &names)
{
  std::vector<const DataBlock *> stack{root};
  while (!stack.empty())
  {
    const DataBlock *b = stack.back();
    stack.pop_back();
    name_map_add_new(names, b->getBlockName());
    for (uint32_t i = 0; i < b->paramCount(); i++)
      name_map_add_new(names, b->getParamName(i));
    for (uint32_t i = b->blockCount(); i-- > 0;)
      stack.push_back(b->getBlock(i));
  }
}
} // namespace

void DataBlock::collectNames(DataBlockNameMap &names, const SharedNameMap *except) const
{
  if (!store)
    return;
  if (store->shared && store->shared != except)
    for (uint32_t i = 0; i < store->shared->nameCount(); i++)
      name_map_add_new(names, store->shared->getName(i));
  for (uint32_t i = 0; i < store->names.nameCount(); i++)
    name_map_add_new(names, store->names.getName(i));
}

bool DataBlock::saveBinaryBody(IGenSave &cwr, const SharedNameMap *shared) const
{
  if (!store)
    return false;
  DataBlockNameMap rewritten;
  BodyWriter w{shared, shared ? shared->nameCount() : 0, &store->names, false, {}, {}};
  if (shared != store->shared)
  {
    w.written = &rewritten;
    w.rewrite = true;
    if (shared)
    {
      const uint32_t total = store->totalNameCount();
      for (uint32_t i = 0; i < total; i++)
      {
        const char *name = nameOfId(int(i));
        if (name && shared->getNameId(name) == OAHashNameMapBase::NO_ID)
          name_map_add_new(rewritten, name);
      }
    }
    else
      collect_used_names(this, rewritten);
  }
  if (!write_name_map(cwr, *w.written, nullptr))
    return false;
  try
  {
    w.write(cwr, this);
    return true;
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}

void DataBlock::saveToStream(IGenSave &cwr) const
{
  const uint8_t type = 1;
  cwr.write(&type, 1);
  if (!saveBinaryBody(cwr, nullptr))
    throw IGenSave::SaveException("BLK write error", cwr.tell());
}

// Whole-file writers leave no file behind when writing failed part way.
template <typename F> static bool save_whole_file(const char *file_name, F &&body)
{
  if (!file_name || !*file_name)
    return false;
  bool ok = false;
  {
    FullFileSaveCB cwr(file_name);
    if (!cwr.fileHandle)
      return false;
    try
    {
      body(cwr);
      cwr.flush();
      ok = true;
    }
    catch (const IGenSave::SaveException &)
    {
    }
  }
  if (!ok)
    remove_file(file_name);
  return ok;
}

bool DataBlock::saveToBinaryFile(const char *file_name) const
{
  return save_whole_file(file_name, [this](IGenSave &cwr) { saveToStream(cwr); });
}

void DataBlock::saveToPackedStream(IGenSave &cwr, int chunk_size) const
{
  MemorySaveCB mem;
  if (chunk_size > 0)
    mem.setChunkSizes(chunk_size, chunk_size > MemorySaveCB::DEFAULT_MAX_CHUNK ? chunk_size : MemorySaveCB::DEFAULT_MAX_CHUNK);
  saveToStream(mem);
  const int size = mem.tell();
  MemoryLoadCB src(mem.takeMem(), true);
  const int p0 = cwr.tell();
  const uint32_t zero = 0;
  cwr.write(&zero, 4);
  if (zstd_compress_data(cwr, src, size, 18, 0) < 0)
    throw IGenSave::SaveException("zstd compression failed", cwr.tell());
  const int p1 = cwr.tell();
  const uint32_t packed = uint32_t(p1 - p0 - 4);
  // The size field has 24 bits: a larger frame cannot be described, so it is not written.
  if (packed > 0xFFFFFFu)
    throw IGenSave::SaveException("packed BLK exceeds 16 MB", p1);
  const uint32_t word = packed << 8 | 2;
  const unsigned char le[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  cwr.seekTo(p0);
  cwr.write(le, 4);
  cwr.seekTo(p1);
}

bool DataBlock::saveToPackedFile(const char *file_name, int chunk_size) const
{
  return save_whole_file(file_name, [this, chunk_size](IGenSave &cwr) { saveToPackedStream(cwr, chunk_size); });
}

// --- Shared-name-map forms --------------------------------------------------------

namespace
{
constexpr int PACK_LEVEL = 18;
// Below this a frame's own overhead may outweigh what zstd saves: such bodies are packed
// into memory first and stored plain when packing did not pay.
constexpr int SMALL_SHARED_BODY = 128;

uint8_t packed_kind(const ZSTD_CDict *cdict)
{
  return cdict ? 5 : 4;
}

int compress_shared(IGenSave &dst, IGenLoad &body, int size, int level, const ZSTD_CDict *cdict)
{
  const int n =
      cdict ? zstd_compress_data_with_dict(dst, body, size, level, cdict, 0) : zstd_compress_data(dst, body, size, level, 0);
  if (n < 0)
    throw IGenSave::SaveException("zstd compression failed", dst.tell());
  return n;
}
} // namespace

void pack_shared_body(IGenSave &cwr, IGenLoad &body, int size, int level, const ZSTD_CDict *cdict)
{
  if (size >= SMALL_SHARED_BODY)
  {
    const uint8_t kind = packed_kind(cdict);
    cwr.write(&kind, 1);
    compress_shared(cwr, body, size, level, cdict);
    return;
  }
  const int start = body.tell();
  MemorySaveCB mem;
  mem.setChunkSizes(256, MemorySaveCB::DEFAULT_MAX_CHUNK);
  const int packed = compress_shared(mem, body, size, level, cdict);
  // The chunks belong to whoever takes them: the reader frees them on every path.
  MemoryLoadCB frame(mem.takeMem(), true);
  if (packed > size)
  {
    const uint8_t kind = 3;
    cwr.write(&kind, 1);
    body.seekTo(start);
    copy_stream_to_stream(body, cwr, size);
    return;
  }
  const uint8_t kind = packed_kind(cdict);
  cwr.write(&kind, 1);
  copy_stream_to_stream(frame, cwr, packed);
}

void pack_shared_body(IGenSave &cwr, IGenLoad &body, int size, const ZSTD_CDict *cdict)
{
  pack_shared_body(cwr, body, size, PACK_LEVEL, cdict);
}

bool DataBlock::saveWithSharedNameMap(IGenSave &cwr, const SharedNameMap *shared, bool pack, const ZSTD_CDict *cdict) const
{
  try
  {
    if (!pack)
    {
      const uint8_t kind = 3;
      cwr.write(&kind, 1);
      return saveBinaryBody(cwr, shared);
    }
    MemorySaveCB mem;
    mem.setChunkSizes(131072, MemorySaveCB::DEFAULT_MAX_CHUNK);
    if (!saveBinaryBody(mem, shared))
      return false;
    const int size = mem.tell();
    MemoryLoadCB body(mem.takeMem(), true);
    pack_shared_body(cwr, body, size, cdict);
    return true;
  }
  catch (const IGenSave::SaveException &)
  {
    // Writing failed after the body was made: the stream is incomplete, not a success.
    return false;
  }
}

// --- Reading the typed streams ----------------------------------------------------

// A memory source whose frame takes exactly the stated bytes and states its content size
// (as every frame the writer makes does) is decoded in one call straight into a buffer and
// read from there: no stream decoder between the body reader and the bytes. Anything else
// goes through the stream decoder. Null: not applicable.
struct OneShotFrame
{
  char *bytes = nullptr;
  int size = 0;
  ~OneShotFrame() { default_heap_free(bytes); }
};

static bool decode_frame_in_one(IGenLoad &crd, int packed, OneShotFrame &out)
{
  if (!dynamic_cast<MemGeneralLoadCB *>(&crd))
    return false;
  const RomDataSpan rom = crd.targetRomData();
  const int64_t pos = crd.tell();
  if (!rom.data || pos < 0 || packed <= 0 || pos + packed > rom.size)
    return false;
  const char *src = static_cast<const char *>(rom.data) + pos;
  const unsigned long long content = ZSTD_getFrameContentSize(src, size_t(packed));
  if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content == 0 ||
      content > BLK_BINARY_UNKNOWN_SOURCE_CAP)
    return false;
  const size_t frame = ZSTD_findFrameCompressedSize(src, size_t(packed));
  if (ZSTD_isError(frame) || frame != size_t(packed))
    return false;
  ZSTD_DCtx *dctx = zstd_create_dctx(false);
  if (!dctx)
    return false;
  out.bytes = static_cast<char *>(default_heap()->tryAlloc(size_t(content)));
  const size_t got = out.bytes ? ZSTD_decompressDCtx(dctx, out.bytes, size_t(content), src, size_t(packed)) : 0;
  zstd_destroy_dctx(dctx);
  if (!out.bytes)
    return false;
  if (ZSTD_isError(got) || got != content)
  {
    // Corrupt data from disk or network: a read error the loader reports, as the stream
    // decoder's would be.
    logerr("zstd error %d (%s) in %s\nsource: '%s'\n", int(got), ZSTD_isError(got) ? ZSTD_getErrorName(got) : "content size",
           "ZSTD_decompressDCtx", crd.targetName());
    throw IGenLoad::LoadException("Zstd read error", -1);
  }
  out.size = int(content);
  crd.seekTo(int(pos + packed));
  return true;
}

static bool load_zstd_packed(DataBlock &blk, IGenLoad &crd)
{
  unsigned char c[3];
  crd.read(c, 3);
  const int packed = c[0] | c[1] << 8 | c[2] << 16;
  OneShotFrame whole;
  if (decode_frame_in_one(crd, packed, whole))
  {
    InPlaceMemLoadCB inner(whole.bytes, whole.size);
    uint8_t innerType;
    inner.read(&innerType, 1);
    return blk.loadBinaryBody(inner, nullptr);
  }
  // Corrupt frames come from disk or network: a decoding error is a read error here.
  ZstdLoadCB z(crd, packed, nullptr, true, false);
  uint8_t inner;
  z.read(&inner, 1);
  if (!blk.loadBinaryBody(z, nullptr))
    return false;
  z.detachSource();
  return true;
}

bool DataBlock::loadBinaryKind(IGenLoad &crd, int kind, int)
{
  if (kind == 1)
    return loadBinaryBody(crd, nullptr);
  if (kind == 2)
    return load_zstd_packed(*this, crd);
  return false;
}

bool DataBlock::loadWithSharedNameMap(IGenLoad &crd, const SharedNameMap *shared, const ZSTD_DDict *ddict)
{
  uint8_t type;
  crd.read(&type, 1);
  if (type == 1)
    return loadBinaryBody(crd, nullptr);
  if (type == 3)
    return loadBinaryBody(crd, shared);
  if (type != 4 && type != 5)
    return false;
  const int64_t left = bytes_left(crd);
  if (left <= 0 || left > 0x7FFFFFFF)
    return false;
  MemorySaveCB mem;
  mem.setChunkSizes(16384, MemorySaveCB::DEFAULT_MAX_CHUNK);
  const int got =
      type == 4 ? zstd_decompress_data(mem, crd, int(left)) : zstd_decompress_data_with_dict(mem, crd, int(left), ddict);
  if (got < 0)
    return false;
  MemoryLoadCB body(mem.takeMem(), true);
  return loadBinaryBody(body, shared);
}


bool blk_load_shared_kind(DataBlock &blk, IGenLoad &crd, int kind, const SharedNameMap *map, const ZSTD_DDict *dict,
                          RomDataSpan rom)
{
  if (kind == 3)
    return blk.loadBinaryBody(crd, map);
  // The frame runs from here to the end of the entry: the position must lie inside it.
  const int64_t pos = crd.tell();
  if (pos <= 0 || pos > rom.size || rom.size - pos > 0x7FFFFFFF)
    return false;
  ZstdLoadFromMemCB z(static_cast<const char *>(rom.data) + pos, int(rom.size - pos), dict, true, false);
  return blk.loadBinaryBody(z, map);
}
