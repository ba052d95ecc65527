/*
 * Finds the dictionary id in a name-map entry, as a span into the caller's bytes that must not
 * outlive them, and spells an id as hex text, high nibble first.
 */
#include "prog/engine/ioSys/vromfsDictId.h"
#include "prog/engine/coreUtil/byteCodec.h"

VromfsByteSpan vromfs_name_map_dict_id(const void *data, uint32_t size)
{
  if (!data || size < VROMFS_NAME_MAP_HEADER_SIZE)
    return {nullptr, 0};
  return {static_cast<const uint8_t *>(data) + 8, VROMFS_DICT_ID_SIZE};
}

void dict_id_file_name(char *out, const void *id)
{
  const char *const DIGITS = bytecodec::HEX_LOWER;
  const auto *bytes = static_cast<const uint8_t *>(id);
  for (uint32_t i = 0; i < VROMFS_DICT_ID_SIZE; i++)
  {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 15];
  }
  out[2 * VROMFS_DICT_ID_SIZE] = '\0';
}
