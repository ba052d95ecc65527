// Texture sampling and packing settings carried in texture asset names ("name?codes"):
// the record, the codec between record and codes, and its reader and writer of DataBlock params.
#pragma once

#include <stdint.h>

#include "prog/engine/math/mathTypes.h"

class DataBlock;
class DynString;

struct TextureMetaData
{
  enum
  {
    ADDR_WRAP,
    ADDR_MIRROR,
    ADDR_CLAMP,
    ADDR_BORDER,
    ADDR_MIRROR_ONCE
  };
  enum
  {
    FILT_DEFAULT,
    FILT_SMOOTH,
    FILT_BEST,
    FILT_NONE,
    FILT_POINT,
    FILT_LINEAR
  };
  enum
  {
    AFUNC_MIN,
    AFUNC_MUL,
    AFUNC_DIV,
    AFUNC_ABS
  };
  enum
  {
    FLG_NONPOW2 = 1,
    FLG_OPTIMIZE = 2,
    FLG_PACK = 4,
    FLG_OVERRIDE = 8,
    FLG_CODE_D = 16,
    FLG_IES_ROTATION = 32
  };

  uint32_t addrU : 4, addrV : 4, addrW : 4, hqMip : 4, mqMip : 4, lqMip : 4, aniFunc : 8;
  uint16_t anisotropy;
  uint16_t flags;
  E3DCOLOR borderColor;
  int16_t lodBias;
  uint8_t texFilterMode : 4, mipFilterMode : 4;
  uint8_t stubTexIdx : 4, codeLess : 1, codeGreater : 1;
  uint16_t iesScale;
  char *baseTex = nullptr;

  TextureMetaData() { setDefault(); }
  ~TextureMetaData();
  TextureMetaData(const TextureMetaData &) = delete;
  TextureMetaData &operator=(const TextureMetaData &) = delete;

  // Frees the base-texture name and stores the default values.
  void setDefault();
  bool isValid() const;
  bool isDefault() const;

  // The name with "?" and codes (the name alone for a default record; null when invalid), in out
  // or in one process-wide string that the next call overwrites.
  const char *encode(const char *name, DynString *out = nullptr) const;
  // Fills the record from the codes after the last "?" and returns the plain name; null (logged)
  // when the codes do not decode.
  const char *decode(const char *name, DynString *out = nullptr);
  bool decodeData(const char *text, bool take_base_tex);
  static const char *findBaseTexName(const char *name);

  void read(const DataBlock &blk, const char *sub_block_name);
  void write(DataBlock &blk) const;

  static unsigned addrModeFromName(const char *name, unsigned def);
  static unsigned filterModeFromName(const char *name, unsigned def, bool for_mip);
  static uint32_t addrModeCode(uint32_t mode);
  uint32_t texFilterCode() const;
  uint32_t mipFilterCode() const;
  // Field-by-field equality, baseTex compared by text.
  bool sameAs(const TextureMetaData &o) const;
};
