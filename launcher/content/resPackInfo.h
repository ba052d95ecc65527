// The headers of the game's resource packs (GRP) and texture packs (DxP) as the patcher
// needs them, and the reader of a resource folder's pack list ("resPacks.blk") that loads
// and checks the header of every listed pack, from the packs on disk or from their header
// copies (pack path + "cache.bin") in a mounted pack-headers image.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "prog/engine/coreUtil/sortedStrTable.h"

class IGameResPatchProgressBar;

// Codes of "file is corrupted: %s (%d)". The format's own checks first, then those that
// keep a pack's sizes and names from reaching past what was read or out of its folder.
enum ResPackCorruption : int
{
  GRP_NAMES_TABLE = 235,
  GRP_NAME = 238,
  GRP_ENTRIES_TABLE = 241,
  GRP_ENTRY_NAME_INDEX = 244,
  GRP_REFS_TABLE = 248,
  GRP_REF_NAME_INDEX = 254,
  GRP_REF_LIST = 257,
  DXP_NAMES_TABLE = 385,
  DXP_NAME = 388,
  DXP_HEADERS_TABLE = 392,
  DXP_RECORDS_TABLE = 395,
  DXP_V2_RECORDS = 398,

  GRP_HEADER_BEYOND_FILE = 230,  // H reaches past the pack or header copy
  GRP_DESCRIPTORS_MISSING = 231, // H too short for the three table descriptors
  GRP_SIZE_TOO_LARGE = 232,      // D + 16 beyond INT32_MAX
  DXP_HEADER_BEYOND_FILE = 380,
  DXP_DESCRIPTORS_MISSING = 381,
  DXP_HEADERS_TOO_FEW = 393, // table B holds fewer texture headers than table A names
  DXP_RECORDS_TOO_FEW = 396, // table C holds fewer texture records than table A names
  DXP_SIZE_TOO_LARGE = 399,  // the textures end beyond INT32_MAX
  PACK_NAME_UNSAFE = 500,    // absolute, with a ".." component, or an empty name
};

inline constexpr char RES_PACK_HEADER_COPY_SUFFIX[] = "cache.bin";
inline constexpr int RES_PACK_PATH_MAX = 515;
inline constexpr int RES_PACK_NAME_MAX = 2047;

struct ResPackInfo
{
  enum Kind
  {
    GRP,
    DXP
  };

  Kind kind = GRP;
  // The pack's header block as read, GRP2 and DxP version 2 records rewritten to the
  // current form; the tables below are byte offsets into it.
  std::vector<uint8_t> headerBlock;
  // The bytes the pack file must begin with.
  std::vector<uint8_t> headerBytes;
  int32_t packSize = 0;
  std::string path;

  // GRP: names (table A), entries (table B). DxP: names (A), texture headers (B), texture
  // records (C, 12 bytes each); the texture count is table A's count.
  uint32_t namesAt = 0, nameCount = 0;
  uint32_t entriesAt = 0, entryCount = 0;
  uint32_t recordsAt = 0;

  // GRP: name → first entry of that name, case-sensitive; empty until the first lookup.
  SortedStrIdTable nameIndex;
  // GRP: one size per entry.
  std::vector<int32_t> entrySizes;

  // GRP entries.
  const char *entryName(uint32_t i) const;
  uint32_t entryOffset(uint32_t i) const;
  void emptyEntry(uint32_t i);
  // The entry index of the first entry so named, or -1; builds the name index on first use.
  int findEntry(const char *name);

  // DxP textures.
  uint32_t textureCount() const { return nameCount; }
  const char *textureName(uint32_t i) const;
  const uint8_t *textureHeader(uint32_t i) const;
  uint32_t textureOffset(uint32_t i) const;
  int32_t textureSize(uint32_t i) const;
  void emptyTexture(uint32_t i);
  // A texture whose name begins with the base name (binary search of the sorted names,
  // comparing only the base name's length), or -1.
  int findTexture(const char *base_name) const;

private:
  uint32_t u32(uint32_t at) const;
};

using ResPackList = std::vector<std::unique_ptr<ResPackInfo>>;

// Reads the pack list at list_path and the header of every pack it names (from the packs
// themselves, or from their header copies when from_header_copies is set), appending one
// ResPackInfo per accepted pack to grp_list or dxp_list. pack_folder null: the folder of
// list_path. With destination lists, dest_folder + "/" + the listed name of every accepted
// pack is appended to them. False when the list cannot be loaded or progress reports
// cancellation; a pack file shorter than its header raises the stream's read error.
bool loadResPackList(const char *list_path, const char *pack_folder, const char *dest_folder, ResPackList &grp_list,
                     ResPackList &dxp_list, std::vector<std::string> *grp_dest_list, std::vector<std::string> *dxp_dest_list,
                     bool from_header_copies, IGameResPatchProgressBar *progress, bool is_old);

// Whether a listed pack name may be joined to a folder: not empty, not absolute and
// without a ".." component.
bool is_safe_pack_name(const char *name);
