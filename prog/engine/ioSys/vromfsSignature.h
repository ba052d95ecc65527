// The signature check of packed image dumps: the checker interface a caller supplies,
// the byte stream a dump's signature covers, and the stream adapter that feeds a checker.
#pragma once

#include <stdint.h>
#include <zstd.h>

#include "prog/engine/ioSys/genStream.h"
#include "prog/engine/ioSys/vromfsLoad.h"

// Supplied by the caller of the loader (nothing in this system supplies one); the loader
// deletes it when loading ends.
class IVromfsSignatureChecker
{
public:
  virtual ~IVromfsSignatureChecker() = default;
  // Takes the next bytes of the signed stream; false marks a failure.
  virtual bool append(const void *data, uint32_t size) = 0;
  // Whether the signature matches everything appended.
  virtual bool check(const void *signature, uint32_t size) = 0;
  // Whether a dump without signature bytes may load (its digest is then compared).
  virtual bool allowUnsigned() = 0;
};

// A save stream whose bytes go to a checker; after the first refused append it drops
// everything and reports failed().
class CheckerAdapter final : public IGenSave
{
public:
  explicit CheckerAdapter(IVromfsSignatureChecker &checker) : checker(checker) {}

  bool failed() const { return hasFailed; }

  void write(const void *src, int n) override;
  int writeSome(const void *src, int n) override
  {
    write(src, n);
    return n;
  }
  int tell() override { return 0; }
  void seekTo(int) override {}
  void seekToEnd(int) override {}
  const char *targetName() override { return "Vromfs signature checker"; }
  void beginBlock() override {}
  void endBlock(unsigned) override {}
  int blockLevel() override { return 0; }
  void flush() override {}

private:
  IVromfsSignatureChecker &checker;
  bool hasFailed = false;
};

// Results of feed_vromfs_file_to_checker.
enum : int
{
  VROMFS_FEED_OK = 0,
  VROMFS_FEED_INVALID_KIND = 1,
  VROMFS_FEED_NO_DICTIONARY = 2,
  VROMFS_FEED_SHORT_NAME_MAP = 3,
  // A BLK entry whose bytes would feed nothing (one byte, or an unknown first byte):
  // its content would go unsigned.
  VROMFS_FEED_UNSIGNED_ENTRY = 4,
  // A packed entry that is not exactly one zstd frame: bytes after it would go unsigned.
  VROMFS_FEED_TRAILING_BYTES = 5,
  // A packed entry that does not decode.
  VROMFS_FEED_CORRUPT_ENTRY = 6,
};

inline constexpr int VROMFS_FEED_BUFFER_SIZE = 16384;

// Whether the signature matches the dump's signed stream (the layout the header selects).
// With bit 31 of the packed word the body part must be the unpacked body.
bool check_vromfs_signature(IVromfsSignatureChecker *checker, const VromfsDumpParts &parts, const VromfsExtraData *extra);
// 2 for the name-map entry, 1 for a ".blk" entry of at least 2 bytes beginning with 3, 4
// or 5, otherwise 0 (also for a null name).
int vromfs_file_kind(const char *name, const void *data, uint64_t size);
// Writes what the signed stream holds for one entry to stream; buffer (16384 bytes, or
// null for one from the heap) receives unpacked pieces. 0 or one of the codes above.
int feed_vromfs_file_to_checker(int kind, const void *data, uint32_t size, const ZSTD_DDict *dict, IGenSave &stream,
                                void *buffer);
// Index of the entry of that name in a stored (not yet converted) body's directory, or -1.
int64_t find_in_raw_vromfs_directory(const void *body, uint32_t body_size, const char *name);
