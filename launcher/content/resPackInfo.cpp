/*
 * Reads a list of resource packs and turns each listed GRP or DxP file, or its header copy, into a
 * ResPackInfo. loadResPackList resolves the paths and hands each opened file to read_pack, which
 * loads the header block, has it checked and then settles the pack size and the bounds of its
 * contents. The checks also bring older record layouts into one form and store the table positions
 * in the object. The accessors at the end read the block through those positions without bounds
 * checks, so they rely on the checks having passed.
 */
#include "launcher/content/resPackInfo.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "launcher/content/gameResPatchProgress.h"
#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/filePathUtil.h"
#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/log/log.h"
#include "updater/core/kePath.h"

namespace
{
constexpr char TEX_PACKS_BLOCK[] = "ddsxTexPacks";
constexpr char GAME_PACKS_BLOCK[] = "gameResPacks";
constexpr char PACK_PARAM[] = "pack";
constexpr char CORRUPTED_MSG[] = "file is corrupted: %s (%d)";

constexpr uint32_t FILE_HEADER_SIZE = 16;
constexpr uint32_t DESCRIPTORS_SIZE = 48; // three 16-byte table descriptors
constexpr uint32_t GRP_NAME_SIZE = 4;
constexpr uint32_t GRP_ENTRY_SIZE = 12;
constexpr uint32_t GRP3_REF_SIZE = 16;
constexpr uint32_t GRP2_REF_SIZE = 24;
constexpr uint32_t DXP_NAME_SIZE = 8;
constexpr uint32_t DXP_TEX_HEADER_SIZE = 32;
// Version 2 records take 24 bytes and are packed down to this size, so the accessors know only the
// 12-byte layout.
constexpr uint32_t DXP_RECORD_SIZE = 12;
constexpr uint32_t DXP2_RECORD_SIZE = 24;
constexpr uint32_t DXP_NAME_OFFSET_BAD_BIT = 0x80000000u;

// Only the first eight bytes of a 16-byte descriptor are used: the offset, then the count.
struct TableDesc
{
  uint32_t offset, count;
};

TableDesc table_desc(const std::vector<uint8_t> &block, int k)
{
  return {bytecodec::load_le32(block.data() + 16 * k), bytecodec::load_le32(block.data() + 16 * k + 4)};
}

// Where a table starts in the block, or -1 when some element would lie outside it. GRP
// offsets count from the start of the file (the block starts at 16), DxP offsets from
// the start of the block. A table without elements always fits.
int64_t table_start(const TableDesc &t, uint32_t elem_size, int64_t base, size_t block_size)
{
  if (t.count == 0)
    return 0;
  // Worked in 64 bits so that a large count cannot wrap. A GRP table at offset 64 starts at 64 -
  // 16 = 48 in the block; three 12-byte entries end at 84, so the block must hold at least 84
  // bytes.
  int64_t start = int64_t(t.offset) - base;
  if (start < 0 || start + int64_t(t.count) * elem_size > int64_t(block_size))
    return -1;
  return start;
}

bool name_fits(const std::vector<uint8_t> &block, int64_t start)
{
  if (start < 0 || start >= int64_t(block.size()))
    return false;
  // The ending zero must come within the block and within RES_PACK_NAME_MAX + 1 bytes, so later
  // code can treat the name as a C string of bounded length.
  size_t room = std::min<size_t>(block.size() - size_t(start), RES_PACK_NAME_MAX + 1);
  return memchr(block.data() + start, 0, room) != nullptr;
}

// The GRP header-block checks; 0 when all pass. GRP2 reference records are rewritten into
// the 16-byte form in the block copy before their contents are checked.
int check_grp_block(ResPackInfo &p, bool grp2)
{
  std::vector<uint8_t> &b = p.headerBlock;
  if (b.size() < DESCRIPTORS_SIZE)
    return GRP_DESCRIPTORS_MISSING;
  const int64_t base = FILE_HEADER_SIZE;
  TableDesc names = table_desc(b, 0), entries = table_desc(b, 1), refs = table_desc(b, 2);

  int64_t namesAt = table_start(names, GRP_NAME_SIZE, base, b.size());
  if (namesAt < 0)
    return GRP_NAMES_TABLE;
  // Run again after the GRP2 rewrite below: tables may overlap in a crafted block, and
  // the rewrite must not leave a name without its end or an entry past the names.
  auto namesAndEntriesFit = [&](int64_t entriesAt) -> int
  {
    for (uint32_t i = 0; i < names.count; i++)
      if (!name_fits(b, int64_t(int32_t(bytecodec::load_le32(&b[namesAt + 4 * i]))) - base))
        return GRP_NAME;
    for (uint32_t i = 0; entriesAt >= 0 && i < entries.count; i++)
      if (bytecodec::load_le16(&b[entriesAt + GRP_ENTRY_SIZE * i + 8]) >= names.count)
        return GRP_ENTRY_NAME_INDEX;
    return 0;
  };
  // The entries table has not been located yet; -1 limits this pass to the names.
  if (int bad = namesAndEntriesFit(-1))
    return bad;

  int64_t entriesAt = table_start(entries, GRP_ENTRY_SIZE, base, b.size());
  if (entriesAt < 0)
    return GRP_ENTRIES_TABLE;
  // Emptying a broken entry later writes into the entries table: overlapping the table of
  // name offsets, it would turn a checked offset into one pointing anywhere.
  if (entries.count && names.count && entriesAt < namesAt + 4 * int64_t(names.count) &&
      namesAt < entriesAt + GRP_ENTRY_SIZE * int64_t(entries.count))
    return GRP_ENTRIES_TABLE;
  if (int bad = namesAndEntriesFit(entriesAt))
    return bad;

  int64_t refsAt = table_start(refs, grp2 ? GRP2_REF_SIZE : GRP3_REF_SIZE, base, b.size());
  if (refsAt < 0)
    return GRP_REFS_TABLE;
  if (grp2)
    for (uint32_t i = 0; i < refs.count; i++)
    {
      // Packing in place works front to back: record i is written to bytes 16i to 16i + 16, and
      // the next one is read from 24(i + 1), which lies beyond. The fields are loaded before the
      // first store because record 0 overlaps itself.
      const uint8_t *from = &b[refsAt + GRP2_REF_SIZE * i];
      uint32_t first = bytecodec::load_le32(from), listOfs = bytecodec::load_le32(from + 8),
               listCount = bytecodec::load_le32(from + 12);
      uint16_t nameIndex = bytecodec::load_le16(from + 4);
      uint8_t *to = &b[refsAt + GRP3_REF_SIZE * i];
      bytecodec::store_le32(to, first);
      bytecodec::store_le16(to + 4, nameIndex);
      bytecodec::store_le16(to + 6, uint16_t(listCount));
      bytecodec::store_le32(to + 8, listOfs);
      bytecodec::store_le32(to + 12, 0);
    }
  if (int bad = grp2 ? namesAndEntriesFit(entriesAt) : 0)
    return bad;
  for (uint32_t i = 0; i < refs.count; i++)
  {
    const uint8_t *r = &b[refsAt + GRP3_REF_SIZE * i];
    // Read as signed, so an index of 0x8000 or more is refused even if the table had that many
    // names.
    int16_t nameIndex = int16_t(bytecodec::load_le16(r + 4));
    if (nameIndex < 0 || uint32_t(nameIndex) >= names.count)
      return GRP_REF_NAME_INDEX;
  }
  for (uint32_t i = 0; i < refs.count; i++)
  {
    const uint8_t *r = &b[refsAt + GRP3_REF_SIZE * i];
    uint16_t n = bytecodec::load_le16(r + 6);
    int32_t listOfs = int32_t(bytecodec::load_le32(r + 8));
    if (n == 0)
      continue;
    // The list holds 2-byte items. With listOfs 100 and n 5 it covers block bytes 84 to 94. An
    // empty list is skipped above, so its offset may hold anything.
    if (listOfs <= 0 || table_start({uint32_t(listOfs), n}, 2, base, b.size()) < 0)
      return GRP_REF_LIST;
  }
  // Positions are stored only after every check has passed; they are relative to the block, not to
  // the file.
  p.namesAt = uint32_t(namesAt);
  p.nameCount = names.count;
  p.entriesAt = uint32_t(entriesAt);
  p.entryCount = entries.count;
  p.recordsAt = uint32_t(refsAt);
  return 0;
}

// The DxP header-block checks; 0 when all pass. Version 2 texture records are rewritten
// into the 12-byte form in the block copy.
int check_dxp_block(ResPackInfo &p, uint32_t version)
{
  std::vector<uint8_t> &b = p.headerBlock;
  if (b.size() < DESCRIPTORS_SIZE)
    return DXP_DESCRIPTORS_MISSING;
  TableDesc names = table_desc(b, 0), headers = table_desc(b, 1), records = table_desc(b, 2);

  int64_t namesAt = table_start(names, DXP_NAME_SIZE, 0, b.size());
  if (namesAt < 0)
    return DXP_NAMES_TABLE;
  // Run again after the version 2 rewrite below: tables may overlap in a crafted block,
  // and the rewrite must not leave a name without its end.
  auto namesFit = [&]
  {
    for (uint32_t i = 0; i < names.count; i++)
    {
      uint32_t ofs = bytecodec::load_le32(&b[namesAt + DXP_NAME_SIZE * i]);
      // The top bit is tested on its own because the offset is widened to 64 bits and would not
      // turn negative.
      if ((ofs & DXP_NAME_OFFSET_BAD_BIT) || !name_fits(b, ofs))
        return false;
    }
    return true;
  };
  if (!namesFit())
    return DXP_NAME;
  int64_t headersAt = table_start(headers, DXP_TEX_HEADER_SIZE, 0, b.size());
  if (headersAt < 0)
    return DXP_HEADERS_TABLE;
  int64_t recordsAt = table_start(records, DXP_RECORD_SIZE, 0, b.size());
  if (recordsAt < 0)
    return DXP_RECORDS_TABLE;
  // The table was measured above with 12-byte records; version 2 needs twice that room before its
  // records are read.
  if (version == 2 && records.count && int64_t(b.size()) - recordsAt < int64_t(records.count) * DXP2_RECORD_SIZE)
    return DXP_V2_RECORDS;
  // The texture loop runs over the names: every name needs its header and its record.
  if (headers.count < names.count)
    return DXP_HEADERS_TOO_FEW;
  if (records.count < names.count)
    return DXP_RECORDS_TOO_FEW;
  if (version == 2)
    for (uint32_t i = 0; i < records.count; i++)
    {
      // The same front-to-back packing as for GRP2: 12i never passes 24i. The offset moves from
      // byte 12 to 4 and the size from byte 16 to 8, where textureOffset and textureSize look.
      const uint8_t *from = &b[recordsAt + DXP2_RECORD_SIZE * i];
      uint32_t ofs = bytecodec::load_le32(from + 12), size = bytecodec::load_le32(from + 16);
      uint8_t *to = &b[recordsAt + DXP_RECORD_SIZE * i];
      bytecodec::store_le32(to, 0);
      bytecodec::store_le32(to + 4, ofs);
      bytecodec::store_le32(to + 8, size);
    }
  if (version == 2 && !namesFit())
    return DXP_NAME;
  p.namesAt = uint32_t(namesAt);
  p.nameCount = names.count;
  p.entriesAt = uint32_t(headersAt);
  p.entryCount = headers.count;
  p.recordsAt = uint32_t(recordsAt);
  return 0;
}

// Entry sizes from the data offsets; entries outside the pack are logged and emptied.
void size_grp_entries(ResPackInfo &p, uint32_t h, uint32_t d)
{
  const int64_t end = int64_t(d) + FILE_HEADER_SIZE;
  // Must come before the loop, since emptyEntry writes into entrySizes.
  p.entrySizes.resize(p.entryCount);
  std::vector<uint32_t> offsets(p.entryCount);
  for (uint32_t i = 0; i < p.entryCount; i++)
    offsets[i] = p.entryOffset(i);
  for (uint32_t i = 0; i < p.entryCount; i++)
  {
    int64_t ofs = offsets[i];
    // An entry runs up to the next one's offset, the last up to the end of the pack. With offsets
    // 100 and 150 and an end of 200, both sizes are 50. Offsets that go backwards give a negative
    // size, and the earlier entry is emptied.
    int64_t size = (i + 1 < p.entryCount ? int64_t(offsets[i + 1]) : end) - ofs;
    if (ofs < h || ofs > p.packSize || size < 0 || ofs + size > p.packSize)
    {
      logwarn("%s: corrupted res %d <%s>  ofs=%d sz=%d", p.path.c_str(), int(i), p.entryName(i), int(ofs), int(size));
      p.emptyEntry(i);
      continue;
    }
    p.entrySizes[i] = int32_t(size);
  }
}

// Fits only a complete pack: in a header copy the file length says nothing about where the texture
// data ends. A texture must start at or after h and end within the file.
void bound_dxp_textures(ResPackInfo &p, uint32_t h, int64_t file_len)
{
  for (uint32_t i = 0; i < p.textureCount(); i++)
  {
    uint32_t ofs = p.textureOffset(i);
    int32_t size = p.textureSize(i);
    if (ofs < h || size < 0 || int64_t(ofs) + size > file_len)
    {
      logwarn("%s: corrupted tex %d <%s>  ofs=%d sz=%d", p.path.c_str(), int(i), p.textureName(i), int(ofs), int(size));
      p.emptyTexture(i);
    }
  }
}

// Gives the pack size when only a header copy is at hand. Textures at 1000 with 200 bytes and at
// 1100 with 50 bytes give 1200; a pack without textures gives 0.
int64_t dxp_textures_end(const ResPackInfo &p)
{
  int64_t end = 0;
  for (uint32_t i = 0; i < p.textureCount(); i++)
    end = std::max(end, int64_t(p.textureOffset(i)) + p.textureSize(i));
  return end;
}

// The pack, or null when it is not one of its kind (silently) or fails a check (logged).
std::unique_ptr<ResPackInfo> read_pack(FullFileLoadCB &f, ResPackInfo::Kind kind, const char *pack_path, int64_t file_len,
                                       bool from_header_copy)
{
  uint8_t hdr[FILE_HEADER_SIZE];
  f.read(hdr, FILE_HEADER_SIZE);
  auto p = std::make_unique<ResPackInfo>();
  p->kind = kind;
  p->path = pack_path;
  uint32_t h, version = 0, d = 0;
  bool grp2 = false;
  if (kind == ResPackInfo::GRP)
  {
    grp2 = memcmp(hdr, "GRP2", 4) == 0;
    if (!grp2 && memcmp(hdr, "GRP3", 4) != 0)
      return nullptr;
    h = bytecodec::load_le32(hdr + 8);
    d = bytecodec::load_le32(hdr + 12);
    // A complete GRP must be exactly as long as its header says: d = 984 means a file of 1000
    // bytes. A header copy lacks the data, so the test is left out for it.
    if (!from_header_copy && file_len != int64_t(d) + FILE_HEADER_SIZE)
      return nullptr;
    if (int64_t(d) + FILE_HEADER_SIZE > INT32_MAX)
    {
      logerr(CORRUPTED_MSG, pack_path, int(GRP_SIZE_TOO_LARGE));
      return nullptr;
    }
  }
  else
  {
    version = bytecodec::load_le32(hdr + 4);
    if (memcmp(hdr, "DxP2", 4) != 0 || (version != 2 && version != 3))
      return nullptr;
    h = bytecodec::load_le32(hdr + 12);
  }
  // The block is allocated only once it is known to lie inside what was opened.
  if (int64_t(h) + FILE_HEADER_SIZE > file_len)
  {
    logerr(CORRUPTED_MSG, pack_path, int(kind == ResPackInfo::GRP ? GRP_HEADER_BEYOND_FILE : DXP_HEADER_BEYOND_FILE));
    return nullptr;
  }
  p->headerBlock.resize(h);
  if (h)
    f.read(p->headerBlock.data(), int(h));

  // For GRP the block is padded to a multiple of 16 after the file header: h = 20 gives 51 rounded
  // down to 48, which is 16 + 32. DxP gets no padding.
  size_t headerLen = kind == ResPackInfo::GRP ? ((uint64_t(h) + 31) & ~uint64_t(15)) : uint64_t(h) + FILE_HEADER_SIZE;
  p->headerBytes.assign(headerLen, 0);
  // Taken before the checks, which may rewrite records in headerBlock: headerBytes keeps the
  // header as it was read, with zeros in the padding.
  memcpy(p->headerBytes.data(), hdr, FILE_HEADER_SIZE);
  if (h)
    memcpy(p->headerBytes.data() + FILE_HEADER_SIZE, p->headerBlock.data(), h);

  int code = kind == ResPackInfo::GRP ? check_grp_block(*p, grp2) : check_dxp_block(*p, version);
  if (code)
  {
    logerr(CORRUPTED_MSG, pack_path, code);
    return nullptr;
  }
  if (kind == ResPackInfo::GRP)
  {
    // Set before size_grp_entries, which measures the entries against packSize.
    p->packSize = int32_t(d + FILE_HEADER_SIZE);
    size_grp_entries(*p, h, d);
    return p;
  }
  if (!from_header_copy)
  {
    bound_dxp_textures(*p, h, file_len);
    p->packSize = int32_t(file_len);
    return p;
  }
  int64_t end = dxp_textures_end(*p);
  // The end was summed in 64 bits, while packSize is a signed 32-bit value.
  if (end > INT32_MAX)
  {
    logerr(CORRUPTED_MSG, pack_path, int(DXP_SIZE_TOO_LARGE));
    return nullptr;
  }
  p->packSize = int32_t(end);
  return p;
}

// Cuts text that is too long and still ends it with a zero.
void copy_cut(char *dst, size_t room, const std::string &text)
{
  snprintf(dst, room, "%s", text.c_str());
}
} // namespace

uint32_t ResPackInfo::u32(uint32_t at) const
{
  return bytecodec::load_le32(headerBlock.data() + at);
}

const char *ResPackInfo::entryName(uint32_t i) const
{
  uint32_t nameIndex = bytecodec::load_le16(headerBlock.data() + entriesAt + GRP_ENTRY_SIZE * i + 8);
  // Stored name offsets count from the start of the file: 80 means byte 64 of the block.
  return reinterpret_cast<const char *>(headerBlock.data()) + (u32(namesAt + GRP_NAME_SIZE * nameIndex) - FILE_HEADER_SIZE);
}

uint32_t ResPackInfo::entryOffset(uint32_t i) const
{
  return u32(entriesAt + GRP_ENTRY_SIZE * i + 4);
}

// Clears the offset in the block and the size in entrySizes. The entry stays in the table, so
// indices and names do not shift, and headerBytes is not touched.
void ResPackInfo::emptyEntry(uint32_t i)
{
  bytecodec::store_le32(headerBlock.data() + entriesAt + GRP_ENTRY_SIZE * i + 4, 0);
  entrySizes[i] = 0;
}

int ResPackInfo::findEntry(const char *name)
{
  // The index is built on the first lookup, so that call changes the object. Emptied entries are
  // still found by name.
  if (nameIndex.count() == 0)
    for (uint32_t i = 0; i < entryCount; i++)
      nameIndex.addName(entryName(i), int(i));
  return nameIndex.getValue(name);
}

const char *ResPackInfo::textureName(uint32_t i) const
{
  return reinterpret_cast<const char *>(headerBlock.data()) + u32(namesAt + DXP_NAME_SIZE * i);
}

const uint8_t *ResPackInfo::textureHeader(uint32_t i) const
{
  return headerBlock.data() + entriesAt + DXP_TEX_HEADER_SIZE * i;
}

uint32_t ResPackInfo::textureOffset(uint32_t i) const
{
  return u32(recordsAt + DXP_RECORD_SIZE * i + 4);
}

int32_t ResPackInfo::textureSize(uint32_t i) const
{
  return int32_t(u32(recordsAt + DXP_RECORD_SIZE * i + 8));
}

void ResPackInfo::emptyTexture(uint32_t i)
{
  bytecodec::store_le32(headerBlock.data() + recordsAt + DXP_RECORD_SIZE * i + 4, 0);
  bytecodec::store_le32(headerBlock.data() + recordsAt + DXP_RECORD_SIZE * i + 8, 0);
}

// A binary search that needs the names in ascending byte order. Only the length of base_name is
// compared, so "stone" finds "stone*"; if several names share the prefix, whichever the search
// meets first is returned. No match gives -1.
int ResPackInfo::findTexture(const char *base_name) const
{
  size_t len = strlen(base_name);
  uint32_t lo = 0, hi = textureCount();
  while (lo < hi)
  {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = strncmp(textureName(mid), base_name, len);
    if (c == 0)
      return int(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

bool is_safe_pack_name(const char *name)
{
  return KePath::staysBelow(name);
}

// False means that the list did not load or that progress was cancelled; packs added before a
// cancel stay in the output lists. A pack that cannot be opened or read is left out and the result
// is still true.
bool loadResPackList(const char *list_path, const char *pack_folder, const char *dest_folder, ResPackList &grp_list,
                     ResPackList &dxp_list, std::vector<std::string> *grp_dest_list, std::vector<std::string> *dxp_dest_list,
                     bool from_header_copies, IGameResPatchProgressBar *progress, bool is_old)
{
  DataBlock list;
  // Robust: a list that does not parse is this call's failure, never a fatal one.
  if (!list.loadWithFlags(list_path, BLK_LOAD_ROBUST))
  {
    logerr("cannot load res pack list: %s", list_path);
    return false;
  }

  char folder[RES_PACK_PATH_MAX + 2];
  if (pack_folder)
    snprintf(folder, sizeof(folder) - 1, "%s", pack_folder);
  else
  {
    std::string copy(list_path);
    path_get_folder(copy.data(), copy.c_str());
    snprintf(folder, sizeof(folder) - 1, "%s", copy.c_str());
  }
  simplify_file_path(folder);
  if (!folder[0])
    strcpy(folder, "./");
  path_append_slash(folder);

  int skipped[2] = {0, 0};
  const struct
  {
    const char *block;
    ResPackInfo::Kind kind;
    ResPackList &packs;
    std::vector<std::string> *dests;
  } kinds[] = {{TEX_PACKS_BLOCK, ResPackInfo::DXP, dxp_list, dxp_dest_list},
               {GAME_PACKS_BLOCK, ResPackInfo::GRP, grp_list, grp_dest_list}};
  for (const auto &k : kinds)
  {
    const DataBlock *b = list.getBlockByName(k.block);
    if (!b)
      continue;
    // The parameter name is looked up once and compared by id; a block may repeat it, once per
    // pack.
    const int packId = b->findNameId(PACK_PARAM);
    for (uint32_t i = 0; i < b->paramCount(); i++)
    {
      if (packId < 0 || b->paramNameId(i) != packId || b->paramType(i) != DataBlock::TYPE_STRING)
        continue;
      if (progress && progress->cancelled())
        return false;
      const char *name = b->getStr(i);
      char path[RES_PACK_PATH_MAX + 1];
      copy_cut(path, sizeof(path), std::string(folder) + name);
      // Listed names become write targets of the patcher: none may leave its folder.
      if (!is_safe_pack_name(name))
      {
        logerr(CORRUPTED_MSG, path, int(PACK_NAME_UNSAFE));
        continue;
      }
      if (progress && progress->isPatchFolder(path))
      {
        logdbg("skipped %s", path);
        skipped[k.kind == ResPackInfo::GRP ? 0 : 1]++;
        continue;
      }
      // Only the opened file gets the suffix: the pack itself is recorded under its plain path.
      std::string openPath = from_header_copies ? std::string(path) + RES_PACK_HEADER_COPY_SUFFIX : std::string(path);
      FullFileLoadCB f(openPath.c_str());
      if (!f.fileHandle)
      {
        logerr("failed to open %s", openPath.c_str());
        continue;
      }
      char packPath[RES_PACK_PATH_MAX + 1];
      memcpy(packPath, path, sizeof(path));
      simplify_file_path(packPath);
      std::unique_ptr<ResPackInfo> p = read_pack(f, k.kind, packPath, file_length(f.fileHandle), from_header_copies);
      if (!p)
        continue;
      k.packs.push_back(std::move(p));
      // Pushed together with the pack, so lists that start out empty share their indices.
      if (k.dests)
        k.dests->push_back(std::string(dest_folder ? dest_folder : "") + "/" + name);
    }
  }
  // Counts the lists as they stand, including packs the caller had in them before.
  logdbg("%s: loaded %d grp(s) and %d dxp(s) from %s; skipped %d grp and %d dxp", is_old ? "OLD" : "NEW", int(grp_list.size()),
         int(dxp_list.size()), list_path, skipped[0], skipped[1]);
  return true;
}
