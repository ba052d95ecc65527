/*
 * Keeps an ordered table of mounted images and turns a path into the data span of an entry in one
 * of them. Mount changes take the write side of one re-entrant lock and keep the used slots
 * contiguous from slot 0. A lookup by name tries the flagged base paths; each resulting path is
 * normalised, compared with the mount paths in slot order, shortened by a strip prefix and
 * searched for in the image. Images and mount path texts are held as bare pointers and are not
 * freed here.
 */
#include "prog/engine/ioSys/vromfsMount.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/ioSys/reentrantRwLock.h"
#include "prog/engine/log/log.h"

void (*vromfs_unmount_hook)(VromfsImage *img) = nullptr;
VromfsImage *(*deferred_vromfs_hook)(VromfsImage *img, int *index, int, int, const char *mount_path) = nullptr;

namespace
{
constexpr int PATH_BUF_SIZE = 516;

struct StripPrefix
{
  uint16_t len; // 0 ends the list
  uint16_t ofs; // into the prefix pool; VROMFS_PREFIX_POOL_SIZE or more: the empty prefix
};

// Slots are moved with memmove and cleared with memset, so this must stay a plain struct with no
// constructors or owning members.
struct VromfsMount
{
  VromfsImage *image; // null: this and every later slot are empty
  char *mountPath;    // the caller's text, or null
  int32_t mountPathLen;
  StripPrefix prefixes[VROMFS_MAX_STRIP_PREFIXES];
};

// Guarded by table_lock(): the slots, the prefix pool and its fill position.
VromfsMount mounts[VROMFS_MAX_MOUNTS];
// Zero-terminated strings stored back to back. Text is never moved or removed, so an offset held
// by a mount stays valid, and dropping a strip list gives no room back.
char prefix_pool[VROMFS_PREFIX_POOL_SIZE];
int prefix_pool_used = 0;

// A function-local static is built on first use, so the lock works even when another file's static
// initialiser calls in before this file's own have run.
ReentrantRwLock &table_lock()
{
  static ReentrantRwLock lock;
  return lock;
}

struct ReadHold
{
  ReadHold() { table_lock().lockRead(); }
  ~ReadHold() { table_lock().unlockRead(); }
};

struct WriteHold
{
  WriteHold() { table_lock().lockWrite(); }
  ~WriteHold() { table_lock().unlockWrite(); }
};

// Relies on the used slots having no gaps: the first null image ends the count.
int mounted_count()
{
  int n = 0;
  while (n < VROMFS_MAX_MOUNTS && mounts[n].image)
    n++;
  return n;
}

int find_slot(const VromfsImage *img)
{
  for (int i = 0; i < VROMFS_MAX_MOUNTS && mounts[i].image; i++)
    if (mounts[i].image == img)
      return i;
  return -1;
}

// The length is measured after the text is simplified and lower-cased, because lookups compare it
// with text that went through the same two steps. A null path gets length 0.
void normalize_mount_path(VromfsMount &m, char *path)
{
  m.mountPath = path;
  m.mountPathLen = 0;
  if (!path)
    return;
  simplify_file_path(path);
  str_lower_inplace(path);
  m.mountPathLen = int32_t(strlen(path));
}

// Runs inside the caller's write hold. The refresh may come back through
// vromfs_mount_path_under_base, which takes the read side on the same thread, so the lock has to
// allow that nesting.
void after_mount_change()
{
  update_base_path_image_flags();
}

// The base-path list asks the table about mount paths from static initialisation on.
const bool mount_query_installed = (set_base_path_mount_query(vromfs_mount_path_under_base), true);

// Offset of the prefix in the pool, appending it when absent; -1 when the pool is full.
int pool_offset_of(const char *item, int len)
{
  for (int ofs = 0; ofs < prefix_pool_used;)
  {
    int stored_len = int(strlen(prefix_pool + ofs));
    if (stored_len == len && memcmp(prefix_pool + ofs, item, len) == 0)
      return ofs;
    ofs += stored_len + 1;
  }
  // Keeps one byte for the terminator: with 1020 bytes used, a 3-character item fills the pool to
  // exactly 1024, and a 4-character one is refused.
  if (prefix_pool_used + len > VROMFS_PREFIX_POOL_SIZE - 1)
    return -1;
  int ofs = prefix_pool_used;
  memcpy(prefix_pool + ofs, item, len);
  prefix_pool[ofs + len] = '\0';
  prefix_pool_used += len + 1;
  return ofs;
}

// The first match in list order wins, not the longest: with the list "a;ab", the key "abc" becomes
// "bc".
const char *strip_prefix(const VromfsMount &m, const char *key)
{
  for (const StripPrefix &p : m.prefixes)
  {
    if (p.len == 0)
      break;
    if (p.ofs >= VROMFS_PREFIX_POOL_SIZE)
      return key; // the empty prefix begins every key and cuts nothing
    if (strncmp(key, prefix_pool + p.ofs, p.len) == 0)
      return key + p.len;
  }
  return key;
}

// The text a lookup searches for: named mount resolved, normalised and lower-cased.
void make_lookup_text(const char *path, char (&buf)[PATH_BUF_SIZE])
{
  if (path[0] == '%')
  {
    const char *folder = "";
    const char *rest = resolve_named_mount_in_path(path, folder);
    snprintf(buf, sizeof(buf), "%s%s", folder, rest);
  }
  else
    snprintf(buf, sizeof(buf), "%s", path);
  simplify_file_path(buf);
  str_lower_inplace(buf);
}

VromfsSpan entry_span(VromfsImage *img, int64_t index)
{
  const VromfsSpan &s = img->dir.spans[index];
  return {s.data, s.size};
}
} // namespace

void vromfs_read_lock()
{
  table_lock().lockRead();
}

void vromfs_read_unlock()
{
  table_lock().unlockRead();
}

void vromfs_write_lock()
{
  table_lock().lockWrite();
}

void vromfs_write_unlock()
{
  table_lock().unlockWrite();
}

void add_vromfs(VromfsImage *img, bool at_front, char *mount_path)
{
  if (!img)
  {
    logerr("add_vromfs: null image");
    return;
  }
  WriteHold hold;
  int count = mounted_count();
  if (count == VROMFS_MAX_MOUNTS)
    return;
  int slot = count;
  if (at_front)
  {
    memmove(&mounts[1], &mounts[0], sizeof(VromfsMount) * count);
    slot = 0;
  }
  VromfsMount &m = mounts[slot];
  // After a shift to the right, slot 0 still holds a copy of the old first mount; clearing it
  // keeps that mount's strip prefixes from leaking into the new one.
  memset(&m, 0, sizeof(m));
  m.image = img;
  normalize_mount_path(m, mount_path);
  after_mount_change();
}

char *remove_vromfs(VromfsImage *img)
{
  if (!img)
    return nullptr;
  WriteHold hold;
  int slot = find_slot(img);
  if (slot < 0)
    return nullptr;
  char *path = mounts[slot].mountPath;
  int count = mounted_count();
  memmove(&mounts[slot], &mounts[slot + 1], sizeof(VromfsMount) * (count - slot - 1));
  // The shift leaves the last used slot duplicated, or holding the removed mount itself; zeroing
  // it restores the null image that ends the table.
  memset(&mounts[count - 1], 0, sizeof(VromfsMount));
  after_mount_change();
  if (vromfs_unmount_hook)
    vromfs_unmount_hook(img);
  return path;
}

VromfsImage *replace_vromfs(int slot, VromfsImage *img)
{
  if (slot < 0 || slot >= VROMFS_MAX_MOUNTS || !img)
    return nullptr;
  WriteHold hold;
  VromfsImage *old = mounts[slot].image;
  if (!old)
    return nullptr;
  // Only the image pointer changes. The slot keeps its mount path and strip prefixes, so the base
  // path flags need no refresh.
  mounts[slot].image = img;
  if (vromfs_unmount_hook)
    vromfs_unmount_hook(old);
  return old;
}

char *get_vromfs_mount_path(const VromfsImage *img)
{
  ReadHold hold;
  int slot = find_slot(img);
  // Null also comes back for an image that is mounted without a path.
  return slot < 0 ? nullptr : mounts[slot].mountPath;
}

char *set_vromfs_mount_path(VromfsImage *img, char *path)
{
  WriteHold hold;
  int slot = find_slot(img);
  if (slot < 0)
    return nullptr;
  char *old = mounts[slot].mountPath;
  normalize_mount_path(mounts[slot], path);
  // The image-prefix flags depend on mount paths; a stale flag would hide this image from
  // lookups through a base path.
  after_mount_change();
  return old;
}

bool set_vromfs_strip_prefixes(VromfsImage *img, const char *text)
{
  WriteHold hold;
  int slot = find_slot(img);
  if (slot < 0 || !text)
    return false;
  if (strchr(text, '\\'))
  {
    logerr("strip_prefixes_str=\"%s\" shall not contain '\\'", text);
    return false;
  }
  // Prefixes are compared case-sensitively with lower-cased lookup text, so one with an uppercase
  // letter could never match.
  for (const char *p = text; *p; p++)
    if (isupper((unsigned char)*p) || *p == ' ')
    {
      logerr("strip_prefixes_str=\"%s\" shall not contain uppercase letters and spaces", text);
      return false;
    }

  // The checks above leave the old list intact; from here on it is gone, even if a later item is
  // refused.
  StripPrefix *prefixes = mounts[slot].prefixes;
  memset(prefixes, 0, sizeof(mounts[slot].prefixes));
  if (!*text)
    return true;
  int stored = 0;
  for (const char *item = text;;)
  {
    // With an empty pool, "a/;b/" stores length 2 at offset 0 and length 2 at offset 3, after the
    // first terminator. A trailing ';' yields one last empty item, which only logs a warning.
    const char *end = strchr(item, ';');
    int len = int(end ? end - item : strlen(item));
    if (len == 0)
      logwarn("empty strip-prefix in \"%s\"", text);
    else
    {
      if (stored == VROMFS_MAX_STRIP_PREFIXES)
      {
        logerr("too many items in strip_prefixes_str=\"%s\", max %d allowed", text, VROMFS_MAX_STRIP_PREFIXES);
        return false;
      }
      int ofs = pool_offset_of(item, len);
      if (ofs < 0)
      {
        logerr("not enough room to set strip_prefixes_str=\"%s\"", text);
        return false;
      }
      // Both casts are lossless, since an accepted item lies wholly inside the 1024-byte pool.
      prefixes[stored++] = {uint16_t(len), uint16_t(ofs)};
    }
    if (!end)
      break;
    item = end + 1;
  }
  return true;
}

int get_vromfs_mount_count()
{
  ReadHold hold;
  return mounted_count();
}

VromfsSpan vromfs_lookup_path(const char *path, VromfsImage **out_img)
{
  if (out_img)
    *out_img = nullptr;
  if (!path)
    return {nullptr, 0};
  ReadHold hold;
  if (!mounts[0].image)
    return {nullptr, 0};

  char text[PATH_BUF_SIZE];
  make_lookup_text(path, text);

  VromfsSpan result = {nullptr, 0};
  // Slot order is precedence, which is why mounting at the front overrides earlier mounts. A name
  // missing from one image falls through to the next.
  for (int i = 0; i < VROMFS_MAX_MOUNTS && mounts[i].image; i++)
  {
    const VromfsMount &m = mounts[i];
    const char *key = text;
    if (m.mountPath)
    {
      if (strncmp(text, m.mountPath, m.mountPathLen) != 0)
        continue;
      // With mount path "res/" and strip prefix "tex/", "res/tex/a.txt" becomes "tex/a.txt" here
      // and "a.txt" after the strip. Without a mount path the whole text is the key.
      key += m.mountPathLen;
    }
    key = strip_prefix(m, key);
    VromfsImage *img = m.image;
    int64_t index = img->findName(key, strlen(key));
    if (index < 0)
      continue;

    // A pack entry's span is a file offset: only a caller that asks for the image can
    // tell it from an address.
    if (img->isPack() && !out_img)
      break;
    if (!out_img)
    {
      result = entry_span(img, index);
      break;
    }
    *out_img = img;
    if (deferred_vromfs_hook && img->isDeferred())
    {
      // The hook may rewrite the index for another image, so it works on a copy, which is then
      // checked against that image's own name count. The search ends here even if the hook finds
      // nothing.
      int real_index = int(index);
      VromfsImage *real = deferred_vromfs_hook(img, &real_index, 1, 0, m.mountPath);
      *out_img = real;
      if (real && real_index >= 0 && uint64_t(real_index) < real->dir.nameCount)
        result = entry_span(real, real_index);
      break;
    }
    result = entry_span(img, index);
    break;
  }
  // Taken while the local hold is still active, so no mount change can slip in between the search
  // and the caller's use of the data.
  if (result.data)
    table_lock().lockRead(); // handed to the caller
  return result;
}

VromfsSpan vromfs_find_entry(const char *name, VromfsImage **out_img)
{
  if (out_img)
    *out_img = nullptr;
  if (!name)
    return {nullptr, 0};
  const char *folder = "";
  const char *rest = name;
  // Resolved before a base path is put in front, because vromfs_lookup_path recognises a named
  // mount only by a leading '%'.
  if (name[0] == '%')
    rest = resolve_named_mount_in_path(name, folder);

  // Mount changes rewrite the base paths' image flags under the write side.
  ReadHold hold;
  bool has_empty_base = false;
  char buf[PATH_BUF_SIZE];
  for (int slot = 0; slot < MAX_BASE_PATHS; slot++)
  {
    const char *base = get_base_path(slot);
    if (!base)
      break;
    if (!base[0])
      has_empty_base = true;
    if (!base_path_image_flag(slot))
      continue;
    snprintf(buf, sizeof(buf), "%s%s%s", base, folder, rest);
    VromfsSpan span = vromfs_lookup_path(buf, out_img);
    if (span.data)
      return span;
  }
  // An empty base path gives the same text as the bare name below, so that last attempt is kept
  // for lists without one.
  if (has_empty_base)
    return {nullptr, 0};
  snprintf(buf, sizeof(buf), "%s%s", folder, rest);
  return vromfs_lookup_path(buf, out_img);
}

bool vromfs_get_mount(int slot, VromfsImage **img, const char **mount_path, int *mount_path_len)
{
  if (slot < 0 || slot >= VROMFS_MAX_MOUNTS)
    return false;
  // This hold ends on return. A caller walking the slots needs its own outer hold, or a mount
  // change could shift images between two calls.
  ReadHold hold;
  const VromfsMount &m = mounts[slot];
  if (!m.image)
    return false;
  if (img)
    *img = m.image;
  if (mount_path)
    *mount_path = m.mountPath;
  if (mount_path_len)
    *mount_path_len = m.mountPathLen;
  return true;
}

bool vromfs_mount_path_under_base(const char *base_path, int len)
{
  if (!base_path || len < 0)
    return false;
  ReadHold hold;
  // The mount path must begin with the base, not the reverse: base "game/" with length 5 accepts
  // "game/res/" but not "ga/". Length 0 accepts any non-empty mount path.
  for (int i = 0; i < VROMFS_MAX_MOUNTS && mounts[i].image; i++)
    if (mounts[i].mountPath && mounts[i].mountPathLen > 0 && strncmp(mounts[i].mountPath, base_path, len) == 0)
      return true;
  return false;
}
