// The binary BLK building blocks: variable-length integers, the name-map section and its
// 64-bit hash. The body reader and writer are DataBlock members.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"

class IGenLoad;
class IGenSave;

// 7 bits per byte, lowest group first, bit 7 set on every byte but the last.
void write_varint(IGenSave &cwr, uint32_t v);
// At most 5 bytes; the high bits of the fifth fall off. A stream ending inside throws.
uint32_t read_varint(IGenLoad &crd);
// The 16-bit counts of a block record: at most 3 bytes.
uint16_t read_varint16(IGenLoad &crd);

// 64-bit hash of a name-map blob (seed: the name count); 0 only for an empty map.
uint64_t blk_name_map_hash(const void *blob, size_t size, uint64_t seed);

bool write_name_map(IGenSave &cwr, const DataBlockNameMap &names, uint64_t *out_hash);
bool read_name_map(IGenLoad &crd, DataBlockNameMap &names, uint64_t *out_hash);
// The same with the portable scan of the names only, whatever the processor offers; the
// tests hold both scans to the same results.
bool read_name_map_portable(IGenLoad &crd, DataBlockNameMap &names, uint64_t *out_hash);
// Adds name (null adds nothing); true when it was new.
bool name_map_add_new(DataBlockNameMap &names, const char *name);

// Writes the type byte and size bytes of body as form 3 (plain), 4 (zstd) or 5 (zstd with
// cdict). A body under 128 bytes that zstd cannot shrink stays plain. Write errors and
// compression failures throw IGenSave::SaveException.
void pack_shared_body(IGenSave &cwr, IGenLoad &body, int size, int level, const struct ZSTD_CDict_s *cdict);
void pack_shared_body(IGenSave &cwr, IGenLoad &body, int size, const struct ZSTD_CDict_s *cdict);

// The most a binary body may ask to allocate when its stream cannot tell how many bytes
// it still holds (a decoder, a pipe): larger trees must come from a stream of known length.
inline constexpr uint64_t BLK_BINARY_UNKNOWN_SOURCE_CAP = uint64_t(256) << 20;
