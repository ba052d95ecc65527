// Packed image dumps ("VRFs"/"VRFx"): the file format's parts, the directory check and
// the loaders that turn a dump file or a dump in memory into a VromfsImage.
#pragma once

#include <stdint.h>

#include "prog/engine/ioSys/vromfsImage.h"

class IMemAlloc;
class IVromfsSignatureChecker;

inline constexpr uint32_t VROMFS_HEADER_SIZE = 16;
inline constexpr uint32_t VROMFS_DIGEST_SIZE = 16;
inline constexpr uint32_t VROMFS_MAX_SIGNATURE_SIZE = 1024;
inline constexpr uint32_t VROMFS_MIN_EXT_SIZE = 8;
inline constexpr uint32_t VROMFS_KIND_EXT_SIZE = 12;

// Packed word of the header.
inline constexpr uint32_t VROMFS_PACKED_SIZE_MASK = 0x03FFFFFFu;
inline constexpr uint32_t VROMFS_PACKED_ZSTD = 1u << 30;
inline constexpr uint32_t VROMFS_SIGNED_UNPACKED = 1u << 31;

// Extension flags.
inline constexpr uint16_t VROMFS_EXT_SIGNED_PER_FILE = 1;
inline constexpr uint16_t VROMFS_EXT_HAS_KIND_TABLE = 2;

// File kinds of the kind table and of the per-file signature stream.
enum VromfsFileKind : uint8_t
{
  VROMFS_KIND_PLAIN = 0,
  VROMFS_KIND_BLK = 1,      // binary BLK with the image's name map: first byte 3, 4 or 5
  VROMFS_KIND_NAME_MAP = 2, // the entry named "\xff?nm"
  VROMFS_KIND_INVALID = 3,
};

// The entry holding the image's shared BLK name map; it sorts last.
inline constexpr char VROMFS_NAME_MAP_ENTRY[] = "\xff?nm";

// A zstd body is unpacked only up to this many times its packed size (zstd's own bound
// is 32768: four bytes of a repeated-byte block stand for 128 KiB), and a zlib body up to
// deflate's 1032 times; a dump stating more is refused before anything is allocated.
inline constexpr uint64_t VROMFS_ZSTD_MAX_RATIO = 32768;
inline constexpr uint64_t VROMFS_ZLIB_MAX_RATIO = 1032;

// Extra bytes a signature also covers (supplied by the caller of the loader).
struct VromfsExtraData
{
  const void *data;
  uint32_t size;
};

// The parts of a dump. A missing part has a null pointer and size 0.
struct VromfsDumpParts
{
  const uint8_t *header = nullptr; // 16 bytes
  const uint8_t *ext = nullptr;
  uint32_t extSize = 0;
  const uint8_t *body = nullptr;
  uint32_t bodySize = 0;
  const uint8_t *digest = nullptr;
  uint32_t digestSize = 0;
  const uint8_t *signature = nullptr;
  uint32_t signatureSize = 0;
  bool packed = false; // the body part is packed (zstd or zlib)

  uint32_t packedWord() const;
  bool isExtended() const; // "VRFx"
  uint16_t extFlags() const;
  uint32_t kindTableOffset() const; // 0 when the extension announces none
};

// What check_vromfs_directory found, as offsets from the body's start.
struct VromfsDirectoryParts
{
  uint32_t dirSize = 0; // up to the end of the data table
  uint32_t fileCount = 0;
  uint32_t digestTableOffset = 0, digestTableSize = 0;
  uint32_t kindTableOffset = 0, kindTableSize = 0; // the leading 1 and one byte per file
  uint32_t dataStart = 0, dataEnd = 0;
};

// Makes a signature checker and stores it in *out (null: none). The loader deletes it.
using VromfsCheckerFactory = void (*)(IVromfsSignatureChecker **out);

// Loads a dump file: its body unpacked into one allocation, checked by digest, or by the
// checker when there is one and the dump carries a signature. Null on any refusal.
VromfsImage *load_vromfs_dump(const char *path, IMemAlloc *allocator, VromfsCheckerFactory factory = nullptr,
                              const VromfsExtraData *extra = nullptr, int extra_open_flags = 0);
// Loads a dump held in memory; neither its digest nor its signature is looked at.
VromfsImage *load_vromfs_from_memory(const void *dump, int64_t size, IMemAlloc *allocator);
// As load_vromfs_from_memory, then checks the digest and signature the way
// load_vromfs_dump does: for dumps that arrived from outside (a download).
VromfsImage *load_vromfs_from_memory_checked(const void *dump, int64_t size, IMemAlloc *allocator,
                                             VromfsCheckerFactory factory = nullptr, const VromfsExtraData *extra = nullptr);
// A pack image: the directory only, its spans are offsets in the pack file, whose resolved
// path is kept after the directory. Logs its failure unless VF_QUIET is given.
VromfsImage *open_vromfs_pack(const char *path, IMemAlloc *allocator, int extra_open_flags = 0);
// Frees a pack image through the allocator; an in-memory image is left alone.
void release_vromfs_pack_image(VromfsImage *img, IMemAlloc *allocator);

// Where the parts of a dump lie, reported by the in-place image builders.
struct VromfsInPlaceSizes
{
  uint32_t headerSize = 0; // 16
  uint32_t extSize = 0;
  uint32_t dirSize = 0;         // directory bytes copied into the image
  int64_t bodyEnd = 0;          // offset in the dump just after the body
  int64_t signatureOffset = -1; // -1 when unsigned
};
// An image holding only a copy of the directory of a dump with a stored body whose
// directory passes check_vromfs_directory; its names and spans point into the caller's
// dump, which must outlive the image. Null on any refusal or a failed allocation.
VromfsImage *make_vromfs_image_in_place(const void *dump, int64_t size, IMemAlloc *allocator, VromfsInPlaceSizes *out_sizes);
VromfsImage *make_vromfs_image_from_parts(const VromfsDumpParts &parts, IMemAlloc *allocator, VromfsInPlaceSizes *out_sizes);

// Images with exactly one entry, its name stored lower-cased and normalised. The pack
// variant reads the entry from the pack file at offset (0 standing for a missing entry);
// the memory variant copies the data into the image when asked, otherwise points at it.
// Both remember the allocator; release_single_entry_image frees them through it.
VromfsImage *make_single_file_pack_image(IMemAlloc *allocator, const char *pack_path, int64_t offset, uint32_t size,
                                         const char *entry_name);
VromfsImage *make_single_file_mem_image(IMemAlloc *allocator, const void *data, uint32_t size, const char *entry_name, bool copy);
void release_single_entry_image(VromfsImage *img);

// The extension's version of a "VRFx" dump file; 0 for "VRFs" and unreadable files.
uint32_t read_vromfs_dump_version(const char *path);
// The 16 digest bytes following the body; false when they cannot all be read.
bool read_vromfs_dump_md5(const char *path, uint8_t digest[16]);

// Locates the parts of a dump in memory (the signature only with bit 31 of the packed
// word, and then it must not be empty). The platform tag is not checked.
bool parse_vromfs_dump_header(const void *dump, int64_t size, VromfsDumpParts &out);
// Validates the directory of a stored body: every table, name and span inside the body.
bool check_vromfs_directory(const VromfsDumpParts &parts, VromfsDirectoryParts &out);

// Logs at debug level the MD5 of the listed parts in order (null parts skipped).
void log_vromfs_dump_md5(const char *name, const void *const *parts, const uint32_t *sizes, int count);

// Applies (or undoes: the step is its own inverse) the scrambling of a zstd-packed body.
void vromfs_scramble_body(uint8_t *data, uint32_t size);
