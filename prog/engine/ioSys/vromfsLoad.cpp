#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <stddef.h>
#include <string.h>
#include <zlib.h>

#include <memory>

#include "prog/engine/coreUtil/md5.h"
#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/fileResolve.h"
#include "prog/engine/ioSys/vromfsSignature.h"
#include "prog/engine/ioSys/zstdIo.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
constexpr char MAGIC_PLAIN[4] = {'V', 'R', 'F', 's'};
constexpr char MAGIC_EXT[4] = {'V', 'R', 'F', 'x'};
constexpr uint8_t PLATFORM_TAGS[][4] = {{0, 0, 'P', 'C'}, {0, 'i', 'O', 'S'}, {0, 'a', 'n', 'd'}};

constexpr uint8_t SCRAMBLE_MASKS[2][16] = {
#include "prog/engine/ioSys/vromfsScrambleMasks.inc"
};

constexpr uint32_t SHORT_DIRECTORY_SIZE = 32;
constexpr uint32_t NAME_ENTRY_SIZE = 8;
constexpr uint32_t DATA_ENTRY_SIZE = 16;
constexpr uint32_t DIGEST_ENTRY_SIZE = 20;
constexpr uint32_t NO_NAME_BIT = 0x80000000u;
constexpr size_t IMAGE_HEADER_SIZE = offsetof(VromfsImage, dir);
// md5_update and file_read take int lengths.
constexpr uint32_t IO_CHUNK = 1u << 30;

const char *const LOAD_DUMP = "load_vromfs_dump";
const char *const OPEN_PACK = "open_vromfs_pack";

bool known_magic(const uint8_t *header, bool &extended)
{
  extended = memcmp(header, MAGIC_EXT, 4) == 0;
  return extended || memcmp(header, MAGIC_PLAIN, 4) == 0;
}

bool known_platform(const uint8_t *header)
{
  for (auto &tag : PLATFORM_TAGS)
    if (memcmp(header + 4, tag, 4) == 0)
      return true;
  return false;
}

// What the header and extension say.
struct DumpHeader
{
  uint8_t bytes[VROMFS_HEADER_SIZE];
  bool extended = false;
  uint32_t unpackedSize = 0;
  uint32_t packedWord = 0;
  uint32_t extSize = 0; // bytes the extension occupies in the dump
  bool extFields = false;
  uint16_t extFlags = 0;
  uint32_t version = 0;
  uint32_t kindOffset = 0;

  uint32_t packedSize() const { return packedWord & VROMFS_PACKED_SIZE_MASK; }
  uint32_t storedSize() const { return packedSize() ? packedSize() : unpackedSize; }
  bool zstd() const { return packedWord & VROMFS_PACKED_ZSTD; }
};

bool decode_header(const uint8_t *bytes, bool check_platform, DumpHeader &h)
{
  memcpy(h.bytes, bytes, VROMFS_HEADER_SIZE);
  if (!known_magic(bytes, h.extended) || (check_platform && !known_platform(bytes)))
    return false;
  h.unpackedSize = bytecodec::load_le32(bytes + 8);
  h.packedWord = bytecodec::load_le32(bytes + 12);
  return true;
}

// The first 8 extension bytes: a stated size below 8 stands for 8 bytes without fields.
void decode_ext_start(const uint8_t *ext, DumpHeader &h)
{
  uint32_t stated = bytecodec::load_le16(ext);
  h.extFields = stated >= VROMFS_MIN_EXT_SIZE;
  h.extSize = h.extFields ? stated : VROMFS_MIN_EXT_SIZE;
  if (!h.extFields)
    return;
  h.extFlags = bytecodec::load_le16(ext + 2);
  h.version = bytecodec::load_le32(ext + 4);
}

// Reads the kind-table offset from the whole extension; false when it is announced but
// the extension is too short to hold it.
bool decode_ext_kind_offset(const uint8_t *ext, DumpHeader &h)
{
  if (!h.extFields || !(h.extFlags & VROMFS_EXT_HAS_KIND_TABLE))
    return true;
  if (h.extSize < VROMFS_KIND_EXT_SIZE)
    return false;
  h.kindOffset = bytecodec::load_le32(ext + 8);
  return true;
}

struct Range
{
  uint64_t begin, end;
  bool overlaps(const Range &o) const { return begin < o.end && o.begin < end; }
};

// The directory's fields as stored, once every offset in it has been checked.
struct RawDirectory
{
  uint32_t namesOffset = 0;
  uint32_t count = 0;
  uint32_t dataOffset = 0;
  uint32_t dataCount = 0;
  uint32_t dirEnd = 0;
  uint32_t digestOffset = 0;
  bool full = false; // the 48-byte directory

  Range header() const { return {0, full ? VromfsImage::PACK_DIRECTORY_SIZE : SHORT_DIRECTORY_SIZE}; }
  Range names() const { return {namesOffset, namesOffset + uint64_t(count) * NAME_ENTRY_SIZE}; }
  Range data() const { return {dataOffset, dataOffset + uint64_t(count) * DATA_ENTRY_SIZE}; }
};

// Checks, before anything is turned into addresses, that the tables and every name lie
// in the first table_limit bytes of the body, that they neither overlap each other nor
// the directory (turning a table into addresses rewrites it in place), that every span
// lies in the first span_limit bytes, and that a digest table fits. In 64-bit arithmetic,
// so that no offset and size can wrap around.
bool read_raw_directory(const uint8_t *body, uint64_t table_limit, uint64_t span_limit, RawDirectory &d)
{
  if (table_limit < SHORT_DIRECTORY_SIZE)
    return false;
  d.namesOffset = bytecodec::load_le32(body);
  d.count = bytecodec::load_le32(body + 4);
  d.dataOffset = bytecodec::load_le32(body + 16);
  d.dataCount = bytecodec::load_le32(body + 20);
  d.full = d.namesOffset >= VromfsImage::PACK_DIRECTORY_SIZE;
  if (d.full)
  {
    if (table_limit < VromfsImage::PACK_DIRECTORY_SIZE)
      return false;
    d.dirEnd = bytecodec::load_le32(body + 32);
    d.digestOffset = bytecodec::load_le32(body + 40);
  }
  if (d.count == 0)
    return true;
  // The older layout has no data-table count; any other mismatch leaves names without spans.
  if (d.dataCount != d.count && d.dataCount != 0)
    return false;
  Range header = d.header(), names = d.names(), data = d.data();
  // Both tables become arrays of pointers in place, so they must be 8-byte aligned.
  if (d.namesOffset < SHORT_DIRECTORY_SIZE || d.namesOffset % 8 != 0 || names.end > table_limit)
    return false;
  if (d.dataOffset % 8 != 0 || data.end > table_limit || data.overlaps(header) || data.overlaps(names))
    return false;
  for (uint32_t i = 0; i < d.count; i++)
  {
    uint32_t at = bytecodec::load_le32(body + d.namesOffset + uint64_t(i) * NAME_ENTRY_SIZE);
    if (at & NO_NAME_BIT)
      continue;
    if (at >= table_limit)
      return false;
    const void *nul = memchr(body + at, 0, size_t(table_limit - at));
    if (!nul)
      return false;
    Range text = {at, uint64_t(static_cast<const uint8_t *>(nul) - body) + 1};
    if (text.overlaps(header) || text.overlaps(names) || text.overlaps(data))
      return false;
  }
  for (uint32_t i = 0; i < d.count; i++)
  {
    const uint8_t *entry = body + d.dataOffset + uint64_t(i) * DATA_ENTRY_SIZE;
    uint64_t size = bytecodec::load_le32(entry + 4);
    if (size != 0 && bytecodec::load_le32(entry) + size > span_limit)
      return false;
  }
  if (d.digestOffset != 0 && d.digestOffset + uint64_t(d.count) * DIGEST_ENTRY_SIZE > table_limit)
    return false;
  return true;
}

void write_pointer(uint8_t *at, const void *p)
{
  memcpy(at, &p, sizeof(p));
}

// Turns a checked directory into addresses in place. Names point into name_base; spans
// into span_base, or, for a pack (span_base null), become offsets in the pack file
// counted from pack_body_offset. An empty file gets the address 1 so that it is found.
void convert_directory(uint8_t *body, const RawDirectory &d, const uint8_t *name_base, const uint8_t *span_base,
                       int64_t pack_body_offset)
{
  if (d.count == 0)
  {
    // The words after the counts are reserved on disk: clear them, so that nothing
    // reads a stray count or table. The names pointer still tells the 48-byte directory
    // apart (the pack test reads it), but never points past the directory.
    uint32_t namesAt = d.namesOffset < VromfsImage::PACK_DIRECTORY_SIZE ? d.namesOffset : VromfsImage::PACK_DIRECTORY_SIZE;
    write_pointer(body, body + namesAt);
    bytecodec::store_le64(body + 8, 0);
    write_pointer(body + 16, nullptr);
    bytecodec::store_le64(body + 24, 0);
    return;
  }
  for (uint32_t i = 0; i < d.count; i++)
  {
    uint8_t *entry = body + d.namesOffset + uint64_t(i) * NAME_ENTRY_SIZE;
    uint32_t at = bytecodec::load_le32(entry);
    write_pointer(entry, (at & NO_NAME_BIT) ? nullptr : name_base + at);
  }
  for (uint32_t i = 0; i < d.count; i++)
  {
    uint8_t *entry = body + d.dataOffset + uint64_t(i) * DATA_ENTRY_SIZE;
    uint32_t offset = bytecodec::load_le32(entry), size = bytecodec::load_le32(entry + 4);
    const void *address;
    if (size == 0)
      address = reinterpret_cast<const void *>(uintptr_t(1));
    else if (span_base)
      address = span_base + offset;
    else
      address = reinterpret_cast<const void *>(intptr_t(pack_body_offset + offset));
    write_pointer(entry, address);
    bytecodec::store_le64(entry + 8, size);
  }
  write_pointer(body, body + d.namesOffset);
  bytecodec::store_le64(body + 8, d.count);
  write_pointer(body + 16, body + d.dataOffset);
  bytecodec::store_le64(body + 24, d.dataCount);
}

// The kind table: an offset of 0 means none; the table (1 and a byte per file) must fit in
// limit bytes. Answers false for a refusal; sets `use` when its first byte is 1.
bool check_kind_table(const uint8_t *body, uint64_t limit, uint32_t offset, uint32_t count, bool &use)
{
  use = false;
  if (offset == 0)
    return true;
  if (int32_t(offset) < 0 || uint64_t(offset) + 1 + count > limit)
    return false;
  use = body[offset] == 1;
  return true;
}

VromfsImage *alloc_image(IMemAlloc *allocator, uint64_t body_size)
{
  // A body shorter than the in-memory directory still gets its 48 bytes, cleared, so
  // that reading any directory field stays inside the block.
  uint64_t held = body_size < VromfsImage::PACK_DIRECTORY_SIZE ? VromfsImage::PACK_DIRECTORY_SIZE : body_size;
  if (held > SIZE_MAX - IMAGE_HEADER_SIZE)
    return nullptr;
  auto *img = static_cast<VromfsImage *>(allocator->tryAlloc(size_t(IMAGE_HEADER_SIZE + held)));
  if (!img)
    return nullptr;
  memset(static_cast<void *>(img), 0, IMAGE_HEADER_SIZE);
  memset(img->body() + body_size, 0, size_t(held - body_size));
  img->mtime = -1;
  img->precedence = 1;
  return img;
}

struct ImageFree
{
  IMemAlloc *allocator;
  void operator()(VromfsImage *img) const { allocator->free(img); }
};
using ImageHolder = std::unique_ptr<VromfsImage, ImageFree>;

struct BufferFree
{
  IMemAlloc *allocator;
  void operator()(uint8_t *p) const { allocator->free(p); }
};
using BufferHolder = std::unique_ptr<uint8_t, BufferFree>;

// Whether the packed body can produce the unpacked size; checked before the image is
// allocated, so that a few bytes can never ask for gigabytes. zstd bytes are unscrambled.
bool plausible_unpacked_size(const DumpHeader &h, const uint8_t *stored)
{
  uint64_t packed = h.packedSize();
  if (!packed)
    return true;
  if (!h.zstd())
    return h.unpackedSize <= packed * VROMFS_ZLIB_MAX_RATIO;
  if (h.unpackedSize > packed * VROMFS_ZSTD_MAX_RATIO)
    return false;
  unsigned long long stated = ZSTD_getFrameContentSize(stored, packed);
  if (stated == ZSTD_CONTENTSIZE_ERROR)
    return false;
  return stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == h.unpackedSize;
}

// Inflates a zlib body into dst; the bytes produced, or -1 unless the deflate stream ends
// within dst. A valid zlib header (RFC 1950 check bits, no preset dictionary) marks the
// wrapped form; other bodies are raw deflate.
int64_t inflate_body(const uint8_t *src, uint32_t size, uint8_t *dst, uint32_t capacity)
{
  bool wrapped =
      size >= 2 && (src[0] & 0x0F) == Z_DEFLATED && (src[0] >> 4) <= 7 && ((src[0] << 8) | src[1]) % 31 == 0 && !(src[1] & 0x20);
  z_stream strm = {};
  if (inflateInit2(&strm, wrapped ? MAX_WBITS : -MAX_WBITS) != Z_OK)
    return -1;
  strm.next_in = const_cast<Bytef *>(src);
  strm.avail_in = size;
  strm.next_out = dst;
  strm.avail_out = capacity;
  int rc = inflate(&strm, Z_FINISH);
  int64_t produced = int64_t(strm.total_out);
  inflateEnd(&strm);
  return rc == Z_STREAM_END ? produced : -1;
}

// Unpacks a packed body (zstd bytes already unscrambled) into the image; the bytes
// produced or -1. zstd must give exactly the unpacked size.
int64_t unpack_body(const DumpHeader &h, const uint8_t *stored, uint8_t *dst)
{
  if (!h.zstd())
    return inflate_body(stored, h.packedSize(), dst, h.unpackedSize);
  size_t r = zstd_decompress(dst, h.unpackedSize, stored, h.packedSize());
  if (ZSTD_isError(r) || r != h.unpackedSize)
    return -1;
  return int64_t(r);
}

void md5_of(const uint8_t *data, uint64_t size, uint8_t digest[16])
{
  Md5Context ctx;
  md5_init(&ctx);
  while (size > 0)
  {
    uint32_t n = size > IO_CHUNK ? IO_CHUNK : uint32_t(size);
    md5_update(&ctx, data, int(n));
    data += n;
    size -= n;
  }
  md5_final(&ctx, digest);
}

struct CheckerDelete
{
  void operator()(IVromfsSignatureChecker *c) const { delete c; }
};
using CheckerHolder = std::unique_ptr<IVromfsSignatureChecker, CheckerDelete>;

CheckerHolder make_checker(VromfsCheckerFactory factory)
{
  IVromfsSignatureChecker *checker = nullptr;
  if (factory)
    factory(&checker);
  return CheckerHolder(checker);
}

// The digest and signature step shared by the file and the checked memory loader.
// `stored` holds the dump's parts as found; body and size are the unpacked body.
bool verify_dump(IVromfsSignatureChecker *checker, const VromfsDumpParts &stored, const uint8_t *body, uint32_t size,
                 const VromfsExtraData *extra, const char *name)
{
  // A cut digest cannot be compared: the dump is damaged, not unchecked.
  if (stored.digestSize != 0 && stored.digestSize != VROMFS_DIGEST_SIZE)
    return false;
  if (checker && stored.signatureSize)
  {
    VromfsDumpParts signed_parts = stored;
    if (stored.packedWord() & VROMFS_SIGNED_UNPACKED)
    {
      signed_parts.body = body;
      signed_parts.bodySize = size;
      signed_parts.packed = false;
    }
    return check_vromfs_signature(checker, signed_parts, extra);
  }
  if (checker && !checker->allowUnsigned())
    return false;
  if (stored.digestSize == 0)
  {
    logwarn("%s <%s>: the dump ends after its body; loaded without a digest check", LOAD_DUMP, name);
    return true;
  }
  uint8_t digest[VROMFS_DIGEST_SIZE];
  md5_of(body, size, digest);
  return memcmp(digest, stored.digest, VROMFS_DIGEST_SIZE) == 0;
}

// Builds the directory of an unpacked in-memory image and attaches its kind table.
bool finish_mem_image(VromfsImage *img, uint32_t body_size, const DumpHeader &h)
{
  auto *body = reinterpret_cast<uint8_t *>(img->body());
  RawDirectory d;
  if (!read_raw_directory(body, body_size, body_size, d))
    return false;
  bool useKinds = false;
  if (!check_kind_table(body, body_size, h.kindOffset, d.count, useKinds))
    return false;
  convert_directory(body, d, body, body, 0);
  // Only a pack keeps a non-zero word here: the pack test must never take an image held
  // in memory for one (its spans are addresses, not file offsets).
  if (d.full)
    img->dir.packWord = 0;
  if (useKinds)
  {
    img->fileKinds = body + h.kindOffset + 1;
    img->hasFileKinds = 1;
  }
  img->version = h.version;
  img->extFlags = h.extFlags;
  return true;
}

// Reads exactly size bytes (any size) from the file.
bool read_exact(FileHandle fp, void *dst, uint64_t size)
{
  auto *at = static_cast<uint8_t *>(dst);
  while (size > 0)
  {
    int n = size > IO_CHUNK ? int(IO_CHUNK) : int(size);
    if (file_read(fp, at, n) != n)
      return false;
    at += n;
    size -= uint64_t(n);
  }
  return true;
}

// Up to size bytes; the count read.
uint32_t read_some(FileHandle fp, void *dst, uint32_t size)
{
  uint32_t got = 0;
  while (got < size)
  {
    int n = file_read(fp, static_cast<uint8_t *>(dst) + got, int(size - got));
    if (n <= 0)
      break;
    got += uint32_t(n);
  }
  return got;
}

struct FileCloser
{
  void operator()(void *fp) const { file_close(fp); }
};
using FileHolder = std::unique_ptr<void, FileCloser>;

// Reads the header and the whole extension from an open dump file.
bool read_header_and_ext(FileHandle fp, DumpHeader &h, std::unique_ptr<uint8_t[]> &ext, bool fail_short_ext)
{
  uint8_t bytes[VROMFS_HEADER_SIZE];
  if (!read_exact(fp, bytes, sizeof(bytes)) || !decode_header(bytes, true, h))
    return false;
  if (!h.extended)
    return true;
  uint8_t start[VROMFS_MIN_EXT_SIZE];
  if (!read_exact(fp, start, sizeof(start)))
    return false;
  decode_ext_start(start, h);
  if (fail_short_ext && !h.extFields)
    return false;
  ext.reset(new uint8_t[h.extSize]);
  memcpy(ext.get(), start, sizeof(start));
  if (!read_exact(fp, ext.get() + sizeof(start), h.extSize - sizeof(start)))
    return false;
  return decode_ext_kind_offset(ext.get(), h);
}

VromfsDumpParts stored_parts(const DumpHeader &h, const uint8_t *ext, const uint8_t *stored)
{
  VromfsDumpParts p;
  p.header = h.bytes;
  p.ext = h.extended ? ext : nullptr;
  p.extSize = h.extended ? h.extSize : 0;
  p.body = stored;
  p.bodySize = h.storedSize();
  p.packed = h.packedSize() != 0;
  return p;
}

VromfsImage *load_dump_file(const char *path, IMemAlloc *allocator, IVromfsSignatureChecker *checker,
                            const VromfsExtraData *extra, int flags)
{
  FileHolder fp(file_open(path, VF_READ | flags));
  if (!fp)
    return nullptr;
  FileStat st;
  int64_t mtime = file_fstat(fp.get(), &st) == 0 ? st.mtime : -1;
  int64_t length = file_length(fp.get());

  DumpHeader h;
  std::unique_ptr<uint8_t[]> ext;
  if (!read_header_and_ext(fp.get(), h, ext, false))
    return nullptr;
  int64_t bodyAt = VROMFS_HEADER_SIZE + (h.extended ? h.extSize : 0);
  // Nothing is allocated for bytes the file does not have.
  if (length < 0 || bodyAt + int64_t(h.storedSize()) > length)
    return nullptr;

  BufferHolder packed(nullptr, BufferFree{allocator});
  if (h.packedSize())
  {
    packed.reset(static_cast<uint8_t *>(allocator->tryAlloc(h.packedSize())));
    if (!packed || !read_exact(fp.get(), packed.get(), h.packedSize()))
      return nullptr;
    if (h.zstd())
      vromfs_scramble_body(packed.get(), h.packedSize());
    if (!plausible_unpacked_size(h, packed.get()))
      return nullptr;
  }
  ImageHolder img(alloc_image(allocator, h.unpackedSize), ImageFree{allocator});
  if (!img)
    return nullptr;
  img->mtime = mtime;
  auto *body = reinterpret_cast<uint8_t *>(img->body());
  uint32_t bodySize = h.unpackedSize;
  if (packed)
  {
    int64_t produced = unpack_body(h, packed.get(), body);
    if (h.zstd())
      vromfs_scramble_body(packed.get(), h.packedSize());
    if (produced < 0)
      return nullptr;
    bodySize = uint32_t(produced);
  }
  else if (!read_exact(fp.get(), body, bodySize))
    return nullptr;

  uint8_t digest[VROMFS_DIGEST_SIZE];
  uint8_t signature[VROMFS_MAX_SIGNATURE_SIZE];
  VromfsDumpParts parts = stored_parts(h, ext.get(), packed ? packed.get() : body);
  parts.digestSize = read_some(fp.get(), digest, sizeof(digest));
  parts.digest = parts.digestSize ? digest : nullptr;
  if (parts.digestSize == VROMFS_DIGEST_SIZE)
  {
    parts.signatureSize = read_some(fp.get(), signature, sizeof(signature));
    parts.signature = parts.signatureSize ? signature : nullptr;
  }
  if (!verify_dump(checker, parts, body, bodySize, extra, path))
    return nullptr;

  const void *logged[] = {parts.header, parts.ext, parts.body, parts.digest, parts.signature};
  const uint32_t sizes[] = {VROMFS_HEADER_SIZE, parts.extSize, parts.bodySize, parts.digestSize, parts.signatureSize};
  log_vromfs_dump_md5(path, logged, sizes, 5);
  packed.reset();
  fp.reset();
  if (!finish_mem_image(img.get(), bodySize, h))
    return nullptr;
  return img.release();
}

// The header, extension and stored body of a dump in memory, with what follows them.
bool locate_mem_dump(const uint8_t *dump, int64_t size, DumpHeader &h, VromfsDumpParts &parts)
{
  if (!dump || size <= int64_t(VROMFS_HEADER_SIZE) - 1 || !decode_header(dump, true, h))
    return false;
  int64_t at = VROMFS_HEADER_SIZE;
  if (h.extended)
  {
    if (size < at + int64_t(VROMFS_MIN_EXT_SIZE))
      return false;
    decode_ext_start(dump + at, h);
    if (size < at + int64_t(h.extSize) || !decode_ext_kind_offset(dump + at, h))
      return false;
    at += h.extSize;
  }
  if (size < at + int64_t(h.storedSize()))
    return false;
  parts = stored_parts(h, dump + VROMFS_HEADER_SIZE, dump + at);
  parts.header = dump;
  at += h.storedSize();
  int64_t rest = size - at;
  parts.digestSize = uint32_t(rest < int64_t(VROMFS_DIGEST_SIZE) ? rest : VROMFS_DIGEST_SIZE);
  parts.digest = parts.digestSize ? dump + at : nullptr;
  if (parts.digestSize == VROMFS_DIGEST_SIZE)
  {
    rest -= VROMFS_DIGEST_SIZE;
    parts.signatureSize = uint32_t(rest < int64_t(VROMFS_MAX_SIGNATURE_SIZE) ? rest : VROMFS_MAX_SIGNATURE_SIZE);
    parts.signature = parts.signatureSize ? dump + at + VROMFS_DIGEST_SIZE : nullptr;
  }
  return true;
}

VromfsImage *load_mem_dump(const void *dump, int64_t size, IMemAlloc *allocator, bool verify, IVromfsSignatureChecker *checker,
                           const VromfsExtraData *extra)
{
  DumpHeader h;
  VromfsDumpParts parts;
  // A dump of 15 bytes or less has no room for its header.
  if (size <= int64_t(VROMFS_HEADER_SIZE) - 1 || !locate_mem_dump(static_cast<const uint8_t *>(dump), size, h, parts))
    return nullptr;
  BufferHolder packed(nullptr, BufferFree{allocator});
  if (h.packedSize())
  {
    // The caller's bytes stay as they are: zstd bodies are unscrambled in a copy.
    packed.reset(static_cast<uint8_t *>(allocator->tryAlloc(h.packedSize())));
    if (!packed)
      return nullptr;
    memcpy(packed.get(), parts.body, h.packedSize());
    if (h.zstd())
      vromfs_scramble_body(packed.get(), h.packedSize());
    if (!plausible_unpacked_size(h, packed.get()))
      return nullptr;
  }
  ImageHolder img(alloc_image(allocator, h.unpackedSize), ImageFree{allocator});
  if (!img)
    return nullptr;
  const void *whole[] = {dump};
  const uint32_t wholeSize[] = {uint32_t(size > int64_t(UINT32_MAX) ? UINT32_MAX : size)};
  log_vromfs_dump_md5("mem://", whole, wholeSize, 1);
  auto *body = reinterpret_cast<uint8_t *>(img->body());
  uint32_t bodySize = h.unpackedSize;
  if (packed)
  {
    int64_t produced = unpack_body(h, packed.get(), body);
    if (produced < 0)
      return nullptr;
    bodySize = uint32_t(produced);
  }
  else
    memcpy(body, parts.body, bodySize);
  packed.reset();
  if (verify && !verify_dump(checker, parts, body, bodySize, extra, "mem://"))
    return nullptr;
  if (!finish_mem_image(img.get(), bodySize, h))
    return nullptr;
  return img.release();
}
} // namespace

uint32_t VromfsDumpParts::packedWord() const
{
  return header ? bytecodec::load_le32(header + 12) : 0;
}

bool VromfsDumpParts::isExtended() const
{
  return header && memcmp(header, MAGIC_EXT, 4) == 0;
}

uint16_t VromfsDumpParts::extFlags() const
{
  return ext && extSize >= VROMFS_MIN_EXT_SIZE ? bytecodec::load_le16(ext + 2) : 0;
}

uint32_t VromfsDumpParts::kindTableOffset() const
{
  if (!(extFlags() & VROMFS_EXT_HAS_KIND_TABLE) || extSize < VROMFS_KIND_EXT_SIZE)
    return 0;
  return bytecodec::load_le32(ext + 8);
}

void vromfs_scramble_body(uint8_t *data, uint32_t size)
{
  if (size >= 16)
    for (int i = 0; i < 16; i++)
      data[i] ^= SCRAMBLE_MASKS[0][i];
  if (size >= 32)
  {
    uint8_t *end = data + (size & ~3u);
    for (int i = 0; i < 16; i++)
      end[i - 16] ^= SCRAMBLE_MASKS[1][i];
  }
}

void log_vromfs_dump_md5(const char *name, const void *const *parts, const uint32_t *sizes, int count)
{
  Md5Context ctx;
  md5_init(&ctx);
  for (int i = 0; i < count; i++)
  {
    if (!parts[i])
      continue;
    const auto *p = static_cast<const uint8_t *>(parts[i]);
    for (uint32_t left = sizes[i]; left > 0;)
    {
      uint32_t n = left > IO_CHUNK ? IO_CHUNK : left;
      md5_update(&ctx, p, int(n));
      p += n;
      left -= n;
    }
  }
  uint8_t d[16];
  md5_final(&ctx, d);
  logdbg("loaded vromfs dump <%s> MD5=%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X", name, d[0], d[1], d[2],
         d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

VromfsImage *load_vromfs_dump(const char *path, IMemAlloc *allocator, VromfsCheckerFactory factory, const VromfsExtraData *extra,
                              int extra_open_flags)
{
  logdbg("%s <%s>", LOAD_DUMP, path ? path : "");
  // The checker goes when loading ends, whatever the outcome.
  CheckerHolder checker = make_checker(factory);
  if (!path || !allocator)
    return nullptr;
  return load_dump_file(path, allocator, checker.get(), extra, extra_open_flags);
}

VromfsImage *load_vromfs_from_memory(const void *dump, int64_t size, IMemAlloc *allocator)
{
  if (!allocator)
    return nullptr;
  return load_mem_dump(dump, size, allocator, false, nullptr, nullptr);
}

VromfsImage *load_vromfs_from_memory_checked(const void *dump, int64_t size, IMemAlloc *allocator, VromfsCheckerFactory factory,
                                             const VromfsExtraData *extra)
{
  CheckerHolder checker = make_checker(factory);
  if (!allocator)
    return nullptr;
  return load_mem_dump(dump, size, allocator, true, checker.get(), extra);
}

namespace
{
VromfsImage *open_pack(const char *path, IMemAlloc *allocator, int flags)
{
  FileHolder fp(file_open(path, VF_READ | flags));
  if (!fp)
    return nullptr;
  FileStat st;
  int64_t mtime = file_fstat(fp.get(), &st) == 0 ? st.mtime : -1;
  int64_t length = file_length(fp.get());
  DumpHeader h;
  std::unique_ptr<uint8_t[]> ext;
  if (!read_header_and_ext(fp.get(), h, ext, true))
    return nullptr;
  int64_t bodyAt = VROMFS_HEADER_SIZE + (h.extended ? h.extSize : 0);
  if (h.packedSize() != 0 || length < 0 || bodyAt + int64_t(h.unpackedSize) > length)
    return nullptr;
  uint8_t start[VromfsImage::PACK_DIRECTORY_SIZE];
  if (h.unpackedSize < sizeof(start) || !read_exact(fp.get(), start, sizeof(start)))
    return nullptr;
  uint32_t dirEnd = bytecodec::load_le32(start + 32);
  if (bytecodec::load_le32(start) < VromfsImage::PACK_DIRECTORY_SIZE || dirEnd < VromfsImage::PACK_DIRECTORY_SIZE ||
      dirEnd > h.unpackedSize)
    return nullptr;
  const char *resolved = resolve_file_path(path);
  if (!resolved)
    return nullptr;
  size_t pathLen = strlen(resolved);
  ImageHolder img(alloc_image(allocator, uint64_t(dirEnd) + pathLen + 1), ImageFree{allocator});
  if (!img)
    return nullptr;
  auto *body = reinterpret_cast<uint8_t *>(img->body());
  memcpy(body, start, sizeof(start));
  if (!read_exact(fp.get(), body + sizeof(start), dirEnd - sizeof(start)))
    return nullptr;
  // Everything the directory refers to must lie in the bytes kept; spans in the body on disk.
  RawDirectory d;
  bool useKinds = false;
  if (!read_raw_directory(body, dirEnd, h.unpackedSize, d) || !check_kind_table(body, dirEnd, h.kindOffset, d.count, useKinds))
    return nullptr;
  convert_directory(body, d, body, nullptr, bodyAt);
  memcpy(body + dirEnd, resolved, pathLen + 1);
  img->mtime = mtime;
  img->version = h.version;
  img->extFlags = h.extFlags;
  img->dir.dirEnd = dirEnd;
  img->dir.handlerTag = 0;
  img->dir.packWord = d.digestOffset ? uint64_t(uintptr_t(body + d.digestOffset)) : 1;
  if (useKinds)
  {
    img->fileKinds = body + h.kindOffset + 1;
    img->hasFileKinds = 1;
  }
  return img.release();
}
} // namespace

VromfsImage *open_vromfs_pack(const char *path, IMemAlloc *allocator, int extra_open_flags)
{
  logdbg("%s <%s>", OPEN_PACK, path ? path : "");
  VromfsImage *img = path && allocator ? open_pack(path, allocator, extra_open_flags) : nullptr;
  if (!img && !(extra_open_flags & VF_QUIET))
    logerr("%s <%s>  failed", OPEN_PACK, path ? path : "");
  return img;
}

void release_vromfs_pack_image(VromfsImage *img, IMemAlloc *allocator)
{
  // Nothing here makes deferred images, so a pack holds no chain of its own.
  if (img && allocator && img->isPack())
    allocator->free(img);
}

uint32_t read_vromfs_dump_version(const char *path)
{
  FileHolder fp(file_open(path, VF_READ | VF_QUIET));
  if (!fp)
    return 0;
  uint8_t bytes[VROMFS_HEADER_SIZE + VROMFS_MIN_EXT_SIZE];
  DumpHeader h;
  if (!read_exact(fp.get(), bytes, VROMFS_HEADER_SIZE) || !decode_header(bytes, true, h) || !h.extended)
    return 0;
  if (!read_exact(fp.get(), bytes + VROMFS_HEADER_SIZE, VROMFS_MIN_EXT_SIZE))
    return 0;
  decode_ext_start(bytes + VROMFS_HEADER_SIZE, h);
  return h.version;
}

bool read_vromfs_dump_md5(const char *path, uint8_t digest[16])
{
  FileHolder fp(file_open(path, VF_READ | VF_QUIET));
  if (!fp)
    return false;
  DumpHeader h;
  std::unique_ptr<uint8_t[]> ext;
  if (!read_header_and_ext(fp.get(), h, ext, false))
    return false;
  int64_t digestAt = VROMFS_HEADER_SIZE + (h.extended ? h.extSize : 0) + int64_t(h.storedSize());
  if (digestAt > INT32_MAX || file_seek_to(fp.get(), int(digestAt)) != 0)
    return false;
  return read_some(fp.get(), digest, VROMFS_DIGEST_SIZE) == VROMFS_DIGEST_SIZE;
}

bool parse_vromfs_dump_header(const void *dump, int64_t size, VromfsDumpParts &out)
{
  out = VromfsDumpParts();
  const auto *bytes = static_cast<const uint8_t *>(dump);
  DumpHeader h;
  if (!dump || size <= int64_t(VROMFS_HEADER_SIZE) - 1 || !decode_header(bytes, false, h))
    return false;
  int64_t at = VROMFS_HEADER_SIZE;
  if (h.extended)
  {
    if (size < at + int64_t(VROMFS_MIN_EXT_SIZE) || bytecodec::load_le16(bytes + at) < VROMFS_MIN_EXT_SIZE)
      return false;
    h.extSize = bytecodec::load_le16(bytes + at);
    if (size < at + int64_t(h.extSize))
      return false;
    at += h.extSize;
  }
  int64_t digestAt = at + int64_t(h.storedSize());
  int64_t digestEnd = digestAt + VROMFS_DIGEST_SIZE;
  if (digestEnd > size)
    return false;
  bool isSigned = h.packedWord & VROMFS_SIGNED_UNPACKED;
  if (isSigned && size <= digestEnd)
    return false;
  out.header = bytes;
  out.ext = h.extended ? bytes + VROMFS_HEADER_SIZE : nullptr;
  out.extSize = h.extended ? h.extSize : 0;
  out.body = bytes + at;
  out.bodySize = h.storedSize();
  out.packed = h.packedSize() != 0;
  out.digest = bytes + digestAt;
  out.digestSize = VROMFS_DIGEST_SIZE;
  if (isSigned)
  {
    out.signature = bytes + digestEnd;
    out.signatureSize = uint32_t(size - digestEnd > int64_t(UINT32_MAX) ? UINT32_MAX : size - digestEnd);
  }
  return true;
}

bool check_vromfs_directory(const VromfsDumpParts &parts, VromfsDirectoryParts &out)
{
  out = VromfsDirectoryParts();
  if (parts.packed || !parts.body)
    return false;
  uint32_t kindOffset = parts.kindTableOffset();
  bool kindsAnnounced = (parts.extFlags() & VROMFS_EXT_HAS_KIND_TABLE) && parts.extSize >= VROMFS_KIND_EXT_SIZE;
  if (kindsAnnounced && int32_t(kindOffset) <= 0)
    return false;
  const uint8_t *body = parts.body;
  uint64_t size = parts.bodySize;
  RawDirectory d;
  if (!read_raw_directory(body, size, size, d))
    return false;
  if (d.dataCount != d.count)
    return false;
  uint64_t dataTableEnd = d.dataOffset + uint64_t(d.count) * DATA_ENTRY_SIZE;
  if (dataTableEnd > size)
    return false;
  out.fileCount = d.count;
  out.dirSize = uint32_t(dataTableEnd);
  if (d.full && d.count && d.digestOffset)
  {
    out.digestTableOffset = d.digestOffset;
    out.digestTableSize = d.count * DIGEST_ENTRY_SIZE;
  }
  if (d.count)
  {
    const uint8_t *first = body + d.dataOffset;
    const uint8_t *last = first + uint64_t(d.count - 1) * DATA_ENTRY_SIZE;
    uint64_t firstOffset = bytecodec::load_le32(first + 4) ? bytecodec::load_le32(first) : 0;
    if (firstOffset < dataTableEnd || firstOffset >= size)
      return false;
    if (d.full && d.dirEnd && firstOffset != ((uint64_t(d.dirEnd) + 15) & ~uint64_t(15)))
      return false;
    uint64_t lastEnd = uint64_t(bytecodec::load_le32(last)) + bytecodec::load_le32(last + 4);
    if (lastEnd > size)
      return false;
    out.dataStart = uint32_t(firstOffset);
    out.dataEnd = uint32_t(lastEnd);
  }
  if (kindsAnnounced)
  {
    if (uint64_t(kindOffset) + d.count + 1 > size)
      return false;
    out.kindTableOffset = kindOffset;
    out.kindTableSize = d.count + 1;
  }
  return true;
}

VromfsImage *make_vromfs_image_from_parts(const VromfsDumpParts &parts, IMemAlloc *allocator, VromfsInPlaceSizes *out_sizes)
{
  VromfsDirectoryParts dp;
  if (!allocator || !check_vromfs_directory(parts, dp))
    return nullptr;
  const uint8_t *body = parts.body;
  RawDirectory d;
  if (!read_raw_directory(body, parts.bodySize, parts.bodySize, d))
    return nullptr;
  // The copy holds both tables; names and spans stay in the caller's dump.
  uint64_t copied = dp.dirSize;
  if (d.count && d.names().end > copied)
    copied = d.names().end;
  if (copied < d.header().end)
    copied = d.header().end;
  ImageHolder img(alloc_image(allocator, copied), ImageFree{allocator});
  if (!img)
    return nullptr;
  auto *copy = reinterpret_cast<uint8_t *>(img->body());
  memcpy(copy, body, size_t(copied));
  convert_directory(copy, d, body, body, 0);
  if (d.full)
    img->dir.packWord = 0;
  if (dp.kindTableSize && body[dp.kindTableOffset] == 1)
  {
    img->fileKinds = body + dp.kindTableOffset + 1;
    img->hasFileKinds = 1;
  }
  img->extFlags = parts.extFlags();
  img->version = parts.ext && parts.extSize >= VROMFS_MIN_EXT_SIZE ? bytecodec::load_le32(parts.ext + 4) : 0;
  if (out_sizes)
  {
    out_sizes->headerSize = VROMFS_HEADER_SIZE;
    out_sizes->extSize = parts.extSize;
    out_sizes->dirSize = uint32_t(copied);
    out_sizes->bodyEnd = int64_t(body - parts.header) + parts.bodySize;
    out_sizes->signatureOffset = parts.signature ? int64_t(parts.signature - parts.header) : -1;
  }
  return img.release();
}

VromfsImage *make_vromfs_image_in_place(const void *dump, int64_t size, IMemAlloc *allocator, VromfsInPlaceSizes *out_sizes)
{
  VromfsDumpParts parts;
  if (!parse_vromfs_dump_header(dump, size, parts))
    return nullptr;
  return make_vromfs_image_from_parts(parts, allocator, out_sizes);
}

namespace
{
// Layout of a single-entry image after the 48-byte directory: the names table (one
// pointer), the span, the allocator that frees the image, then the name and (for a pack)
// the pack path or (for a copy) the data.
struct SingleEntryTail
{
  const char *name;
  VromfsSpan span;
  IMemAlloc *allocator;
};
constexpr size_t SINGLE_TAIL_AT = VromfsImage::PACK_DIRECTORY_SIZE;

SingleEntryTail *single_tail(VromfsImage *img)
{
  return reinterpret_cast<SingleEntryTail *>(img->body() + SINGLE_TAIL_AT);
}

VromfsImage *make_single_entry(IMemAlloc *allocator, const char *entry_name, size_t extra_bytes, char *&extra_out)
{
  if (!allocator || !entry_name)
    return nullptr;
  size_t nameLen = strlen(entry_name);
  size_t body = SINGLE_TAIL_AT + sizeof(SingleEntryTail) + nameLen + 1 + extra_bytes;
  VromfsImage *img = alloc_image(allocator, body);
  if (!img)
    return nullptr;
  memset(img->body(), 0, SINGLE_TAIL_AT + sizeof(SingleEntryTail));
  SingleEntryTail *tail = single_tail(img);
  char *name = img->body() + SINGLE_TAIL_AT + sizeof(SingleEntryTail);
  memcpy(name, entry_name, nameLen + 1);
  simplify_file_path(name);
  str_lower_inplace(name);
  tail->name = name;
  tail->allocator = allocator;
  img->dir.names = &tail->name;
  img->dir.nameCount = 1;
  img->dir.spans = &tail->span;
  img->dir.spanCount = 1;
  extra_out = name + nameLen + 1;
  return img;
}
} // namespace

VromfsImage *make_single_file_pack_image(IMemAlloc *allocator, const char *pack_path, int64_t offset, uint32_t size,
                                         const char *entry_name)
{
  if (!pack_path)
    return nullptr;
  size_t pathLen = strlen(pack_path);
  char *path = nullptr;
  VromfsImage *img = make_single_entry(allocator, entry_name, pathLen + 1, path);
  if (!img)
    return nullptr;
  memcpy(path, pack_path, pathLen + 1);
  single_tail(img)->span = {reinterpret_cast<const char *>(intptr_t(offset ? offset : -1)), size};
  img->dir.dirEnd = uint32_t(path - img->body());
  img->dir.packWord = 1;
  return img;
}

VromfsImage *make_single_file_mem_image(IMemAlloc *allocator, const void *data, uint32_t size, const char *entry_name, bool copy)
{
  char *bytes = nullptr;
  VromfsImage *img = make_single_entry(allocator, entry_name, copy ? size : 0, bytes);
  if (!img)
    return nullptr;
  const char *at = static_cast<const char *>(data);
  if (copy && size)
  {
    memcpy(bytes, data, size);
    at = bytes;
  }
  single_tail(img)->span = {size ? at : reinterpret_cast<const char *>(1), size};
  img->dir.dirEnd = uint32_t(bytes - img->body());
  return img;
}

void release_single_entry_image(VromfsImage *img)
{
  if (img)
    single_tail(img)->allocator->free(img);
}
