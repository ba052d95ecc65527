// The dictionary id a packed image's shared name-map entry carries, and the name of the
// entry that holds that zstd dictionary.
#pragma once

#include <stdint.h>

inline constexpr uint32_t VROMFS_DICT_ID_SIZE = 32;
// Bytes 8..39 of the name-map entry are the id; the entry's zstd frame follows them.
inline constexpr uint32_t VROMFS_NAME_MAP_HEADER_SIZE = 40;
// 64 hex digits and the terminating zero.
inline constexpr int VROMFS_DICT_ID_TEXT_SIZE = 65;
inline constexpr char VROMFS_DICT_SUFFIX[] = ".dict";

struct VromfsByteSpan
{
  const uint8_t *data;
  uint32_t size;
};

// The 32 id bytes of a name-map entry's data; empty when the data is null or shorter than 40.
VromfsByteSpan vromfs_name_map_dict_id(const void *data, uint32_t size);
// Writes the 64 lower-case hex digits of the 32-byte id and a zero into out (65 bytes).
void dict_id_file_name(char *out, const void *id);
