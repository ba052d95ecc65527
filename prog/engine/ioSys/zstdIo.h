// zstd over memory buffers and engine streams: one-shot calls, stream-to-stream
// compression and decompression, dictionaries, contexts, dictionary training and
// the two allocator pairs zstd receives (default heap, thread frame allocator).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

#include "prog/engine/ioSys/genStream.h"

// One-shot calls; each answers a zstd result (a size or a code ZSTD_isError knows)
// and logs failures.
size_t zstd_compress(void *dst, size_t dst_capacity, const void *src, size_t src_size, int level, int window_log = 0);
size_t zstd_decompress(void *dst, size_t dst_capacity, const void *src, size_t src_size);
size_t zstd_compress_with_dict(ZSTD_CCtx *cctx, void *dst, size_t dst_capacity, const void *src, size_t src_size,
                               const ZSTD_CDict *cdict);
size_t zstd_decompress_with_dict(ZSTD_DCtx *dctx, void *dst, size_t dst_capacity, const void *src, size_t src_size,
                                 const ZSTD_DDict *ddict);
size_t zstd_compress_bound(size_t n);

ZSTD_CCtx *zstd_create_cctx();
void zstd_destroy_cctx(ZSTD_CCtx *cctx);
// frame_mem: allocate from the calling thread's frame allocator, which means the
// context must be freed on the same thread.
ZSTD_DCtx *zstd_create_dctx(bool frame_mem);
void zstd_destroy_dctx(ZSTD_DCtx *dctx);

// Null for an empty dictionary. By reference, the caller keeps dict alive.
ZSTD_CDict *zstd_create_cdict(const void *dict, size_t size, int level, bool by_reference);
void zstd_destroy_cdict(ZSTD_CDict *cdict);
ZSTD_DDict *zstd_create_ddict(const void *dict, size_t size, bool by_reference);
void zstd_destroy_ddict(ZSTD_DDict *ddict);

// Trains a dictionary from sample_count samples laid end to end; its size, or 0 on failure.
size_t zstd_train_dict_buffer(void *dict_buffer, size_t dict_capacity, int level, const void *samples, const size_t *sample_sizes,
                              unsigned sample_count);

// Compress size bytes of source (negative: until it runs dry) into one frame on
// dest; the compressed byte count, or a negative value on failure.
int zstd_compress_data(IGenSave &dest, IGenLoad &source, int size, int level, int window_log = 0);
int zstd_compress_data_with_dict(IGenSave &dest, IGenLoad &source, int size, int level, const ZSTD_CDict *cdict,
                                 int window_log = 0);
// Reads all size bytes first and compresses them in one call; the compressed size,
// or the zstd error code as a negative number (nothing written then).
int zstd_compress_data_solid(IGenSave &dest, IGenLoad &source, int size, int level, int window_log = 0);

// Decode one frame from source into dest; the decoded byte count or -1. The source
// is left right behind the frame. A compressed size of 0 is an error in the sized
// form and means "unknown" in the dictionary form.
int zstd_decompress_data(IGenSave &dest, IGenLoad &source, int compressed_size);
int zstd_decompress_data(IGenSave &dest, IGenLoad &source);
int zstd_decompress_data_with_dict(IGenSave &dest, IGenLoad &source, int compressed_size, const ZSTD_DDict *ddict);
