// Pieces shared by the BLK text parser and the loaders; not for other callers.
#pragma once

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/memStream.h"

// An in-place memory stream over an included file's bytes that answers the packed image
// the file came from, so binary includes can find that image's shared names.
class VromfsInPlaceMemLoadCB : public InPlaceMemLoadCB
{
public:
  VromfsInPlaceMemLoadCB(const void *data, int size, FileHandle fh) : InPlaceMemLoadCB(data, size), handle(fh) {}
  VromfsImage *targetVromfs() override { return handle ? file_get_vromfs(handle) : nullptr; }
  // The included file's bytes are the whole entry: the shared forms decode them in place.
  RomDataSpan targetRomData() override { return {getData(), getSize()}; }

private:
  FileHandle handle;
};

// The installed root include resolver, or null.
DataBlock::IIncludeFileResolver *blk_root_include_resolver();

// Whether bytes of a file are one of the binary BLK forms that text may include.
inline bool blk_is_binary_include(const unsigned char *d, size_t n)
{
  return (n >= 2 && d[0] >= 1 && d[0] <= 5) || (n >= 4 && d[0] == 0 && d[1] == 'B' && d[2] == 'B' && d[3] == 'F');
}

// Converts one param value from text and inserts it at index `at` (negative: append).
// The index of the new param, or -1 after the failure was reported.
int blk_add_param_from_text(DataBlock *blk, const char *name, int type, const char *text, const char *text_end, int line,
                            const char *file_name, int at);

// Reads the body of a shared-name-map stream (3, 4 or 5) whose type byte was read from crd;
// the packed kinds decode the rest of rom from the stream's position.
bool blk_load_shared_kind(DataBlock &blk, IGenLoad &crd, int kind, const SharedNameMap *map, const struct ZSTD_DDict_s *dict,
                          RomDataSpan rom);
