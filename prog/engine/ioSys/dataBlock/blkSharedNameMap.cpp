#include "prog/engine/ioSys/dataBlock/blkSharedNameMap.h"

#include <new>
#include <string.h>
#include <vector>

#include "prog/engine/coreUtil/sha256.h"
#include "prog/engine/ioSys/dataBlock/blkBinary.h"
#include "prog/engine/ioSys/vromfsDictId.h"
#include "prog/engine/ioSys/vromfsImage.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/zstdIo.h"
#include "prog/engine/ioSys/zstdLoadCB.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/osApiWrappers/critSec.h"

namespace
{
// A map is found again by what its entry holds, never by where the entry lies: an image
// freed and another loaded in its place can put a different entry at the same address,
// and its files would then read their names through the old image's map.
struct NameMapKey
{
  uint8_t digest[SHA256_DIGEST_BYTES];
  uint64_t size;

  bool operator==(const NameMapKey &o) const { return size == o.size && memcmp(digest, o.digest, sizeof(digest)) == 0; }
};

NameMapKey name_map_key(const VromfsSpan &e)
{
  NameMapKey k{};
  k.size = e.size;
  sha256_buffer(e.data, int(e.size), k.digest);
  return k;
}

struct NameMapRecord
{
  SharedNameMap *map;
  NameMapKey key;
};

struct DictRecord
{
  ZSTD_DDict *dict;
  uint8_t id[VROMFS_DICT_ID_SIZE];
  const VromfsImage *img;
  int32_t uses;
};

struct Caches
{
  CritSec lock;
  std::vector<NameMapRecord> maps;
  std::vector<DictRecord> dicts;
  Caches() { critsec_create(&lock, "blk shared name maps"); }
  // Maps and dictionaries still cached at exit are left to the process end.
  ~Caches() = default;
};

Caches &caches()
{
  static Caches *c = new Caches;
  return *c;
}

const char NAME_MAP_ENTRY[] = "\xff?nm";

VromfsSpan name_map_entry(const VromfsImage *img)
{
  if (!img || !img->dir.nameCount || img->dir.spanCount < img->dir.nameCount || img->isPack())
    return {nullptr, 0};
  const uint64_t last = img->dir.nameCount - 1;
  const char *name = img->dir.names[last];
  if (!name || strcmp(name, NAME_MAP_ENTRY) != 0)
    return {nullptr, 0};
  return img->dir.spans[last];
}

void unmount_handler(VromfsImage *img)
{
  Caches &c = caches();
  ScopedCritSec guard(&c.lock);
  for (size_t i = 0; i < c.dicts.size();)
    if (c.dicts[i].img == img)
    {
      zstd_destroy_ddict(c.dicts[i].dict);
      c.dicts.erase(c.dicts.begin() + ptrdiff_t(i));
    }
    else
      i++;
}
} // namespace

SharedNameMap *shared_name_map_create()
{
  void *mem = default_heap_alloc(sizeof(SharedNameMap));
  return new (mem) SharedNameMap();
}

void shared_name_map_destroy(SharedNameMap *m)
{
  if (!m)
    return;
  m->~SharedNameMap();
  default_heap_free(m);
}

int shared_name_map_name_count(const SharedNameMap *m)
{
  return m ? int(m->nameCount()) : 0;
}

bool vromfs_check_shared_name_map(const VromfsImage *img, const char **err)
{
  if (!img)
  {
    *err = "binary format with shared namemap (\\3, \\4, \\5) may be read from vromfs only";
    return false;
  }
  const VromfsSpan e = name_map_entry(img);
  if (!e.data || !e.size)
  {
    *err = "missing shared namemap for binary format (\\3, \\4, \\5)";
    return false;
  }
  return true;
}

SharedNameMap *acquire_vromfs_name_map(const VromfsImage *img)
{
  const VromfsSpan e = name_map_entry(img);
  if (!e.data || e.size < VROMFS_NAME_MAP_HEADER_SIZE || e.size > 0x7FFFFFFF)
    return nullptr;
  // Hashed before the lock: other threads' look-ups need not wait for it.
  const NameMapKey key = name_map_key(e);
  Caches &c = caches();
  ScopedCritSec guard(&c.lock);
  for (const NameMapRecord &r : c.maps)
    if (r.key == key)
    {
      r.map->useCount.fetch_add(1, std::memory_order_acq_rel);
      return r.map;
    }
  SharedNameMap *m = shared_name_map_create();
  bool ok = false;
  try
  {
    // The entry comes from a file: bad data is a read error, never the end of the process.
    ZstdLoadFromMemCB z(e.data + VROMFS_NAME_MAP_HEADER_SIZE, int(e.size - VROMFS_NAME_MAP_HEADER_SIZE), nullptr, false, false);
    ok = read_name_map(z, *m, nullptr);
  }
  catch (...)
  {
    shared_name_map_destroy(m);
    throw;
  }
  if (!ok)
  {
    shared_name_map_destroy(m);
    return nullptr;
  }
  m->useCount.store(1, std::memory_order_release);
  c.maps.push_back({m, key});
  return m;
}

int release_vromfs_name_map(SharedNameMap *m)
{
  if (!m)
    return -1;
  return m->useCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

int release_unused_blk_name_maps()
{
  Caches &c = caches();
  ScopedCritSec guard(&c.lock);
  for (size_t i = 0; i < c.maps.size();)
    if (c.maps[i].map->useCount.load(std::memory_order_acquire) == 0)
    {
      shared_name_map_destroy(c.maps[i].map);
      c.maps.erase(c.maps.begin() + ptrdiff_t(i));
    }
    else
      i++;
  if (c.maps.empty())
    std::vector<NameMapRecord>().swap(c.maps);
  return int(c.maps.size());
}

ZSTD_DDict *acquire_vromfs_dict(const VromfsImage *img)
{
  const VromfsSpan e = name_map_entry(img);
  const VromfsByteSpan id = vromfs_name_map_dict_id(e.data, e.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(e.size));
  if (!id.data)
    return nullptr;
  // Read side first (re-entrant), then the cache lock: the unmount handler runs under the
  // write side and takes the cache lock, so the opposite order could deadlock.
  vromfs_read_lock();
  ZSTD_DDict *result = nullptr;
  {
    Caches &c = caches();
    ScopedCritSec guard(&c.lock);
    for (DictRecord &r : c.dicts)
      if (memcmp(r.id, id.data, VROMFS_DICT_ID_SIZE) == 0)
      {
        r.uses++;
        result = r.dict;
        break;
      }
    if (!result)
    {
      char name[VROMFS_DICT_ID_TEXT_SIZE + sizeof(VROMFS_DICT_SUFFIX)];
      dict_id_file_name(name, id.data);
      strcat(name, VROMFS_DICT_SUFFIX);
      const VromfsImage *holder = img;
      VromfsSpan file{nullptr, 0};
      bool extraHold = false;
      const int64_t idx = img->findName(name, strlen(name));
      if (idx >= 0 && uint64_t(idx) < img->dir.spanCount)
        file = img->dir.spans[idx];
      else
      {
        VromfsImage *found = nullptr;
        file = vromfs_find_entry(name, &found);
        extraHold = file.data != nullptr;
        holder = found;
        if (found && found->isPack())
          file = {nullptr, 0};
      }
      if (file.data && file.size && holder)
      {
        ZSTD_DDict *d = zstd_create_ddict(file.data, size_t(file.size), true);
        if (d)
        {
          DictRecord r{d, {}, holder, 1};
          memcpy(r.id, id.data, VROMFS_DICT_ID_SIZE);
          c.dicts.push_back(r);
          if (!vromfs_unmount_hook)
            vromfs_unmount_hook = unmount_handler;
          result = d;
        }
      }
      if (extraHold)
        vromfs_read_unlock();
    }
  }
  vromfs_read_unlock();
  return result;
}

int release_vromfs_dict(ZSTD_DDict *dict)
{
  if (!dict)
    return -1;
  Caches &c = caches();
  ScopedCritSec guard(&c.lock);
  for (DictRecord &r : c.dicts)
    if (r.dict == dict)
      return --r.uses;
  return -1;
}

int release_unused_vromfs_dicts()
{
  Caches &c = caches();
  ScopedCritSec guard(&c.lock);
  for (size_t i = 0; i < c.dicts.size();)
    if (c.dicts[i].uses == 0)
    {
      zstd_destroy_ddict(c.dicts[i].dict);
      c.dicts.erase(c.dicts.begin() + ptrdiff_t(i));
    }
    else
      i++;
  if (c.dicts.empty())
    std::vector<DictRecord>().swap(c.dicts);
  return int(c.dicts.size());
}

ZSTD_CDict *create_vromfs_cdict(const VromfsImage *img, int level)
{
  const VromfsSpan e = name_map_entry(img);
  const VromfsByteSpan id = vromfs_name_map_dict_id(e.data, e.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(e.size));
  if (!id.data)
    return nullptr;
  char name[VROMFS_DICT_ID_TEXT_SIZE + sizeof(VROMFS_DICT_SUFFIX)];
  dict_id_file_name(name, id.data);
  strcat(name, VROMFS_DICT_SUFFIX);
  const int64_t idx = img->findName(name, strlen(name));
  if (idx < 0 || uint64_t(idx) >= img->dir.spanCount || !img->dir.spans[idx].data)
    return nullptr;
  return zstd_create_cdict(img->dir.spans[idx].data, size_t(img->dir.spans[idx].size), level, false);
}

// --- Merging a rebuilt image's names -----------------------------------------------

namespace
{
const char PLACEHOLDER_DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Counter k as base-64 digits, least significant first (one to six digits).
void placeholder_text(uint32_t k, char out[8])
{
  int n = 0;
  do
  {
    out[n++] = PLACEHOLDER_DIGITS[k & 63];
    k >>= 6;
  } while (k && n < 6);
  out[n] = 0;
}

bool holds(const DataBlockNameMap &names, const char *s, uint32_t len)
{
  return names.getNameId(s, len) != OAHashNameMapBase::NO_ID;
}

// Appends s so that it takes the next id even when the text is already there (an old map
// may repeat a name; its ids must still line up).
void append_name(SharedNameMap &m, const char *s, uint32_t len)
{
  if (holds(m, s, len))
    m.addString(s, len);
  else
    m.addNameId(s, len);
}
} // namespace

SharedNameMap *merge_shared_name_maps(const DataBlockNameMap &new_names, const DataBlockNameMap &old_map,
                                      SharedNameMapMergeCounts &stats)
{
  stats = SharedNameMapMergeCounts{};
  SharedNameMap *m = shared_name_map_create();
  const uint32_t newCount = new_names.nameCount(), oldCount = old_map.nameCount();
  m->reserve(newCount > oldCount ? newCount : oldCount);

  uint32_t next = 0;
  uint32_t counter = 0;
  // The next name of new_names the old map does not have, from where the last search stopped.
  auto takeNew = [&](uint32_t &len) -> const char *
  {
    for (; next < newCount; next++)
    {
      const char *s = new_names.getName(next, &len);
      if (!holds(old_map, s, len))
        return new_names.getName(next++, &len);
    }
    return nullptr;
  };

  for (uint32_t id = 0; id < oldCount; id++)
  {
    uint32_t len = 0;
    const char *s = old_map.getName(id, &len);
    if (holds(new_names, s, len))
    {
      append_name(*m, s, len);
      continue;
    }
    stats.obsolete++;
    if (const char *repl = takeNew(len))
    {
      append_name(*m, repl, len);
      stats.added++;
      continue;
    }
    // Nothing left to reuse the id: a name no new file refers to keeps the later ids in place.
    char text[8];
    do
      placeholder_text(counter++, text);
    while (holds(new_names, text, uint32_t(strlen(text))));
    append_name(*m, text, uint32_t(strlen(text)));
    stats.placeholders++;
  }
  uint32_t len = 0;
  while (const char *s = takeNew(len))
  {
    append_name(*m, s, len);
    stats.added++;
  }
  return m;
}
