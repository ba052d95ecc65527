/*
 * Loads the settings document and lays changes over it in order: the texture streaming block, a
 * platform patch, then the config and command-line overrides. Overrides enter either by a full
 * merge or through an allow list kept in the settings themselves. Both merges walk pairs of blocks
 * on a stack and differ only in the parameter rule passed in, which ends in the typed copy
 * functions. Single "config" arguments take another path: an optional filter, then a small
 * document parsed from the argument and merged at its block path.
 */
#include "prog/engine/startup/settings/loadSettings.h"

#include <algorithm>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/platformInfo.h"
#include "prog/engine/startup/argStore.h"
#include "prog/engine/startup/settings/settingsBlocks.h"

namespace
{
constexpr const char *SETTINGS_PATH_KEY = "__settings_blk_path";
constexpr const char *DEFAULT_SETTINGS_FILE = "settings.blk";
constexpr const char *TEX_STREAMING_FILE_KEY = "texStreamingFile";
constexpr const char *TEX_STREAMING_BLOCK = "texStreaming";
constexpr const char *FORCE_APPLY_KEY = "__allow_force_apply_all";
constexpr const char *ALLOW_LIST_BLOCK = "__allowedConfigOverrides";
constexpr const char *ALLOW_ALL_KEY = "__allow_all_params";
constexpr const char *EXCLUDE_BLOCK = "__exclude_allow";
constexpr const char *ORIGINAL_CONFIG_BLOCK = "originalConfigBlk";
constexpr const char *FATAL_CONTEXT = "prog/engine/startup/loadSettings";
constexpr size_t PATCH_NAME_SIZE = 516;
constexpr size_t OVERRIDE_TEXT_SIZE = 256;

// FNV-1 hash, which multiplies before the xor. A null and an empty name both give the start value
// 2166136261, so unnamed blocks hash alike.
uint32_t fnv1(const char *s)
{
  uint32_t h = 2166136261u;
  for (; s && *s; s++)
    h = (h * 16777619u) ^ uint8_t(*s);
  return h;
}

// Null for other models, which sends the caller to the platform's own id string.
const char *console_platform_word(int model)
{
  switch (model)
  {
    case 2: return "ps4Pro";
    case 9: return "ps5Pro";
    case 5: return "xboxOneX";
    case 7: return "xboxScarlettX";
    default: return nullptr;
  }
}

// A null block counts as having no parameters, so callers can pass the result of a failed block
// lookup.
bool has_param_named(const DataBlock *b, const char *name) { return b && b->findParam(b->findNameId(name)) >= 0; }

// Merges the parameters of a block pair, then pairs up the child blocks. A child whose name dest
// already had goes to addBlock; the others go to addNewBlock. Two "mod" blocks in src with none in
// dest therefore both take addNewBlock and are not folded into one.
template <typename ParamMerge> void merge_blocks(DataBlock &dest, const DataBlock &src, ParamMerge merge_params)
{
  // An explicit stack: override documents come from files and the command line.
  std::vector<std::pair<DataBlock *, const DataBlock *>> stack{{&dest, &src}};
  while (!stack.empty())
  {
    auto [d, s] = stack.back();
    stack.pop_back();
    merge_params(*d, *s);
    // Taken before children are added, so that blocks added for src at this level do not count as
    // existing ones.
    std::vector<uint32_t> existing;
    for (uint32_t i = 0; i < d->blockCount(); i++)
      existing.push_back(fnv1(d->getBlock(i)->getBlockName()));
    // binary_search below needs the hashes in order.
    std::sort(existing.begin(), existing.end());
    std::vector<std::pair<DataBlock *, const DataBlock *>> next;
    for (uint32_t i = 0; i < s->blockCount(); i++)
    {
      const DataBlock *sb = s->getBlock(i);
      const char *name = sb->getBlockName();
      DataBlock *db = std::binary_search(existing.begin(), existing.end(), fnv1(name)) ? d->addBlock(name) : d->addNewBlock(name);
      if (db)
        next.emplace_back(db, sb);
    }
    // Pushed in reverse, so the first child is popped first and its whole subtree is merged before
    // its next sibling.
    stack.insert(stack.end(), next.rbegin(), next.rend());
  }
}

// Removes in one pass and adds in a second. In a single pass, a repeated name in src would delete
// the value just copied: with x=1 in dest and x=5, x=6 in src, both 5 and 6 must remain.
void replace_params(DataBlock &d, const DataBlock &s)
{
  for (uint32_t i = 0; i < s.paramCount(); i++)
    d.removeParam(s.getParamName(i));
  for (uint32_t i = 0; i < s.paramCount(); i++)
    copy_param(d, s, i, true);
}

// Pairs the n-th occurrence of a name in src with the n-th in dest and overwrites it there, so it
// keeps its place; occurrences dest lacks are appended. With a=1, b=2, a=3 in dest and a=7 in src,
// the result is a=7, b=2.
void in_place_params(DataBlock &d, const DataBlock &s)
{
  std::vector<std::string> names;
  std::vector<int> lastWritten;
  std::vector<int> seen;
  for (uint32_t i = 0; i < s.paramCount(); i++)
  {
    const char *name = s.getParamName(i);
    const std::string key = name ? name : "";
    size_t k = std::find(names.begin(), names.end(), key) - names.begin();
    if (k == names.size())
    {
      names.push_back(key);
      lastWritten.push_back(-1);
      seen.push_back(0);
    }
    const int id = d.findNameId(name);
    int at = -1;
    // Takes seen[k] + 1 steps, each search going on from the previous hit: with seen[k] = 1 it
    // ends on the second occurrence, or at a negative index when dest has only one.
    for (int n = 0; n <= seen[k]; n++)
    {
      at = d.findParam(id, at);
      if (at < 0)
        break;
    }
    seen[k]++;
    if (at >= 0)
    {
      set_param_at(d, uint32_t(at), s, i);
      lastWritten[k] = at;
    }
    else
    {
      // An appended occurrence counts as written, so the clean-up below keeps it.
      copy_param(d, s, i, true);
      if (lastWritten[k] >= 0)
        lastWritten[k] = int(d.paramCount()) - 1;
    }
  }
  for (size_t k = 0; k < names.size(); k++)
  {
    if (lastWritten[k] < 0)
      continue;
    const int id = d.findNameId(names[k].c_str());
    for (int i = int(d.paramCount()) - 1; i > lastWritten[k]; i--)
      if (d.paramNameId(uint32_t(i)) == id)
        d.removeParamById(uint32_t(i));
  }
}

// Prepares the forced merge by cutting the excluded names out of the overrides, which it changes
// in place. An override block with no counterpart in the allow list is not visited and stays
// whole.
void remove_excluded(DataBlock &overrides, const DataBlock &allow)
{
  std::vector<std::pair<DataBlock *, const DataBlock *>> stack{{&overrides, &allow}};
  while (!stack.empty())
  {
    auto [o, a] = stack.back();
    stack.pop_back();
    if (const DataBlock *ex = a->getBlockByName(EXCLUDE_BLOCK))
      for (uint32_t i = 0; i < ex->paramCount(); i++)
        o->removeParam(ex->getParamName(i));
    for (uint32_t i = 0; i < o->blockCount(); i++)
    {
      DataBlock *ob = o->getBlock(i);
      if (const DataBlock *ab = a->getBlockByName(ob->getBlockName()))
        stack.emplace_back(ob, ab);
    }
  }
}

// Copies a parameter when its level allows all or lists its name, unless the exclude block names
// it too: exclusion wins. The allow-all key covers the parameters of its own level only. A child
// block needs its own entry in the allow list, or it is skipped with everything below it.
void apply_allowed(DataBlock &target, const DataBlock &overrides, const DataBlock &allow)
{
  std::vector<std::tuple<DataBlock *, const DataBlock *, const DataBlock *>> stack{{&target, &overrides, &allow}};
  while (!stack.empty())
  {
    auto [t, o, a] = stack.back();
    stack.pop_back();
    const bool all = a->getBool(ALLOW_ALL_KEY, false);
    const DataBlock *ex = a->getBlockByName(EXCLUDE_BLOCK);
    for (uint32_t i = 0; i < o->paramCount(); i++)
    {
      const char *name = o->getParamName(i);
      if ((all || has_param_named(a, name)) && !has_param_named(ex, name))
        copy_param(*t, *o, i, false);
    }
    for (uint32_t i = 0; i < o->blockCount(); i++)
    {
      const DataBlock *ob = o->getBlock(i);
      const DataBlock *ab = a->getBlockByName(ob->getBlockName());
      if (ab)
        stack.emplace_back(t->addBlock(ob->getBlockName()), ob, ab);
    }
  }
}

// Applies one "path=value" text. For "a/b/x:i=5" the pieces are a, b and x:i; the blocks a and b
// are entered, and "x:i=5" is parsed as a document and merged there, so the document parser
// handles type and value. Without a '=' it returns false and logs nothing.
bool apply_one_config_arg(DataBlock &target, const char *arg, const char *label)
{
  char text[OVERRIDE_TEXT_SIZE];
  strncpy(text, arg, sizeof(text) - 1);
  // strncpy writes no terminator when arg fills the buffer.
  text[sizeof(text) - 1] = 0;
  char *eq = strchr(text, '=');
  if (!eq)
    return false;
  std::vector<std::string> pieces;
  std::string piece;
  // Stops at the '=', so slashes in the value do not split it. Empty pieces are dropped: "/a//x"
  // gives a and x.
  for (const char *p = text; p < eq; p++)
  {
    if (*p == '/')
    {
      if (!piece.empty())
        pieces.push_back(piece);
      piece.clear();
    }
    else
      piece += *p;
  }
  if (!piece.empty())
    pieces.push_back(piece);
  bool ok = false;
  if (!pieces.empty())
  {
    DataBlock *dest = &target;
    for (size_t i = 0; i + 1 < pieces.size() && dest; i++)
      dest = dest->addBlock(pieces[i].c_str());
    // eq still points at the '=', so this joins the last piece with the sign and the value.
    const std::string blkText = pieces.back() + eq;
    DataBlock scratch;
    ok = dest && scratch.loadTextWithFlags(blkText.data(), blkText.size(), BLK_LOAD_ROBUST);
    if (ok)
      merge_blk_replacing(*dest, scratch);
  }
  if (ok)
    logdbg("applied '%s' to '%s'", arg, label);
  else
    logwarn("can't apply '%s' to '%s'", arg, label);
  return ok;
}

// Created on first use and never deleted, so the filters that hold the pointer stay valid until
// the process ends. All of them share this one set.
DataBlockNameMap *protected_names()
{
  static DataBlockNameMap *map = new DataBlockNameMap();
  return map;
}
} // namespace

// Keeps the dot when the extension is .blk: "settings.blk" with "ps5Pro" keeps 9 characters and
// gives "settings.ps5Pro.patch". Otherwise the whole name is kept and the word follows it
// directly. A result too long for out is cut.
void make_settings_patch_name(char *out, size_t out_size, const char *settings_file_name, const char *platform_word)
{
  const char *dot = strrchr(settings_file_name, '.');
  int keep = int(strlen(settings_file_name));
  if (dot && str_icmp(dot, ".blk") == 0)
    keep = int(dot - settings_file_name) + 1;
  snprintf(out, out_size, "%.*s%s.patch", keep, settings_file_name, platform_word);
}

// Chooses the accessors by the type stored in src, so the value is passed on in its own type; a
// type not listed is skipped silently. With add set the value goes to addX, otherwise to setX by
// name.
void copy_param(DataBlock &dest, const DataBlock &src, uint32_t i, bool add)
{
  const char *name = src.getParamName(i);
  switch (src.paramType(i))
  {
// A new parameter type needs a line here and one in set_param_at, or merges will drop it.
#define ORVAN_COPY(TYPE, X)                                                                                                        \
  case DataBlock::TYPE:                                                                                                            \
    add ? dest.add##X(name, src.get##X(i)) : dest.set##X(name, src.get##X(i));                                                     \
    break;
    ORVAN_COPY(TYPE_STRING, Str)
    ORVAN_COPY(TYPE_INT, Int)
    ORVAN_COPY(TYPE_REAL, Real)
    ORVAN_COPY(TYPE_POINT2, Point2)
    ORVAN_COPY(TYPE_POINT3, Point3)
    ORVAN_COPY(TYPE_POINT4, Point4)
    ORVAN_COPY(TYPE_IPOINT2, IPoint2)
    ORVAN_COPY(TYPE_IPOINT3, IPoint3)
    ORVAN_COPY(TYPE_IPOINT4, IPoint4)
    ORVAN_COPY(TYPE_BOOL, Bool)
    ORVAN_COPY(TYPE_E3DCOLOR, E3dcolor)
    ORVAN_COPY(TYPE_TM, Tm)
    ORVAN_COPY(TYPE_INT64, Int64)
#undef ORVAN_COPY
    default: break;
  }
}

// Addresses dest by index instead of by name, which lets in_place_params overwrite one particular
// occurrence of a repeated name.
void set_param_at(DataBlock &dest, uint32_t at, const DataBlock &src, uint32_t i)
{
  switch (src.paramType(i))
  {
#define ORVAN_SET(TYPE, X)                                                                                                         \
  case DataBlock::TYPE: dest.set##X(at, src.get##X(i)); break;
    ORVAN_SET(TYPE_STRING, Str)
    ORVAN_SET(TYPE_INT, Int)
    ORVAN_SET(TYPE_REAL, Real)
    ORVAN_SET(TYPE_POINT2, Point2)
    ORVAN_SET(TYPE_POINT3, Point3)
    ORVAN_SET(TYPE_POINT4, Point4)
    ORVAN_SET(TYPE_IPOINT2, IPoint2)
    ORVAN_SET(TYPE_IPOINT3, IPoint3)
    ORVAN_SET(TYPE_IPOINT4, IPoint4)
    ORVAN_SET(TYPE_BOOL, Bool)
    ORVAN_SET(TYPE_E3DCOLOR, E3dcolor)
    ORVAN_SET(TYPE_TM, Tm)
    ORVAN_SET(TYPE_INT64, Int64)
#undef ORVAN_SET
    default: break;
  }
}

void merge_blk_replacing(DataBlock &dest, const DataBlock &src) { merge_blocks(dest, src, replace_params); }

void merge_blk_in_place(DataBlock &dest, const DataBlock &src) { merge_blocks(dest, src, in_place_params); }

void apply_config_overrides(DataBlock &target, const DataBlock &overrides, bool allow_force_apply_all_default,
                            bool keep_original_config, bool merge_in_place)
{
  // Stored before any filtering, so this block also holds the overrides that are excluded or not
  // allowed below.
  if (keep_original_config)
    target.addBlock(ORIGINAL_CONFIG_BLOCK)->setFrom(&overrides);
  // The target's own key takes precedence over the default passed in. It is read before the merge,
  // so the overrides being applied cannot change this decision.
  const bool forced = target.getBool(FORCE_APPLY_KEY, allow_force_apply_all_default);
  const DataBlock *allow = target.getBlockByName(ALLOW_LIST_BLOCK);
  if (forced)
  {
    // Filtering changes the document, and the caller's overrides are const. The allow list is read
    // to its end before the merge touches the target, so this branch needs no copy of it.
    DataBlock filtered(overrides);
    if (allow)
      remove_excluded(filtered, *allow);
    if (merge_in_place)
      merge_blk_in_place(target, filtered);
    else
      merge_blk_replacing(target, filtered);
    return;
  }
  // Not forced and no allow list: nothing is applied.
  if (!allow)
    return;
  // The allow list lives in the target, which the merge changes: work from a copy of it.
  const DataBlock allowCopy(*allow);
  apply_allowed(target, overrides, allowCopy);
}

void ovs_apply_config_overrides(const DataBlock &overrides, bool allow_force_apply_all_default, bool keep_original_config,
                                bool merge_in_place)
{
  if (DataBlock *settings = ovs_get_settings())
    apply_config_overrides(*settings, overrides, allow_force_apply_all_default, keep_original_config, merge_in_place);
}

// Goes through the "config" arguments one after another, with pos carrying the search position
// from call to call; it starts at 1, behind the program name. An argument that cannot be applied
// does not stop the ones after it.
void ovs_apply_config_args(DataBlock &target, const OverrideFilter &filter)
{
  int pos = 1;
  for (;;)
  {
    const char *value = ovs_find_arg_value("config", &pos, nullptr);
    if (!value)
      break;
    if (!strchr(value, '='))
      continue;
    if (filter && !filter(value))
      continue;
    apply_one_config_arg(target, value, "config");
  }
}

// Adds the names to the shared set, so filters made earlier reject them too. The returned filter
// compares all the text before the first colon: with "x" in the set "x:i=5" is rejected, while
// "a/x:i=5" is looked up as "a/x". An empty set or a text without a colon lets the argument pass.
OverrideFilter gen_default_override_filter(const DataBlockNameMap *names)
{
  DataBlockNameMap *map = protected_names();
  for (uint32_t i = 0; names && i < names->nameCount(); i++)
    map->addNameId(names->getName(i));
  return [map](const char *text) {
    if (!map->nameCount())
      return true;
    char head[OVERRIDE_TEXT_SIZE];
    strncpy(head, text, sizeof(head) - 1);
    head[sizeof(head) - 1] = 0;
    char *colon = strchr(head, ':');
    if (!colon)
      return true;
    *colon = 0;
    return map->getNameId(head) == OAHashNameMapBase::NO_ID;
  };
}

// False both when there is no auxiliary document and when loading it fails.
bool ovs_load_aux_settings_blk(const char *file_name)
{
  DataBlock *aux = ovs_get_aux_settings();
  return aux && aux->loadWithFlags(file_name, BLK_LOAD_ROBUST | BLK_LOAD_RESTORE_FLAGS);
}

void ovs_load_settings_blk(const DataBlock &cmd_overrides, const char *settings_file_name, const DataBlock &config_overrides,
                           bool allow_force_apply_all_default, bool keep_original_config, bool load_tex_streaming)
{
  DataBlock *settings = ovs_get_settings();
  if (!settings)
    return;
  // Copied into a string, because the path may point into the settings, whose content the load
  // below replaces.
  const std::string fileName =
    settings_file_name ? settings_file_name : settings->getStr(SETTINGS_PATH_KEY, DEFAULT_SETTINGS_FILE);
  settings->loadWithFlags(fileName.c_str(), BLK_LOAD_ROBUST);

  const char *texFile = settings->getStr(TEX_STREAMING_FILE_KEY, nullptr);
  // With loading switched off, the file key stays in the settings and an addBlock call provides
  // the block.
  if (texFile && load_tex_streaming)
  {
    const std::string texName = texFile;
    DataBlock tex;
    if (!tex.load(texName.c_str()))
      fatal_with_context_args(FATAL_CONTEXT, __LINE__, "failed to load texStreamingFile=%s", texName.c_str());
    const DataBlock *loaded = tex.getBlockByName(TEX_STREAMING_BLOCK);
    if (!loaded)
      fatal_with_context_args(FATAL_CONTEXT, __LINE__, "failed to get %s block in texStreamingFile=%s", TEX_STREAMING_BLOCK,
                              texName.c_str());
    // The block from the file takes the place of one already in the settings, and the key goes
    // too, as its work is done.
    settings->removeBlock(TEX_STREAMING_BLOCK);
    settings->removeParam(TEX_STREAMING_FILE_KEY);
    settings->addNewBlock(loaded, TEX_STREAMING_BLOCK);
  }
  else if (texFile)
    settings->addBlock(TEX_STREAMING_BLOCK);

  // The patch named after the console model is tried first, such as "settings.ps5Pro.patch" for
  // model 9, then the one named after the platform id.
  const char *consoleWord = console_platform_word(get_console_model());
  char patchName[PATCH_NAME_SIZE];
  make_settings_patch_name(patchName, sizeof(patchName), fileName.c_str(), consoleWord ? consoleWord : get_platform_string_id());
  const bool inImage = vromfs_find_entry(fileName.c_str()).data != nullptr;
  // Only a lookup that found the entry is paired with an unlock. The entry's data is not used
  // afterwards, just the fact that it exists.
  if (inImage)
    vromfs_read_unlock();
  // When the settings file is in a mounted image, both tries for the patch carry VF_PACKED_ONLY as
  // well.
  const int openFlags = VF_READ | VF_QUIET | (inImage ? VF_PACKED_ONLY : 0);
  FileHandle fh = file_open(patchName, openFlags);
  if (!fh && consoleWord)
  {
    make_settings_patch_name(patchName, sizeof(patchName), fileName.c_str(), get_platform_string_id());
    fh = file_open(patchName, openFlags);
  }
  if (fh)
  {
    const int len = file_length(fh);
    std::string text;
    if (len > 0)
    {
      text.resize(size_t(len));
      // A short read drops the whole text, so half a patch is never applied.
      if (file_read(fh, text.data(), len) != len)
        text.clear();
    }
    file_close(fh);
    text.append("\n\n", 2);
    const bool ok = settings->loadTextWithFlags(text.data(), text.size(), 0, ".patch");
    logdbg("%s: patching with %s: %d", "ovs_load_settings_blk", patchName, ok ? 1 : 0);
  }

  if (config_overrides.paramCount() || config_overrides.blockCount() || cmd_overrides.paramCount() ||
      cmd_overrides.blockCount())
  {
    // Both inputs are const, so they are joined in a third document. The command line is merged
    // last and wins: x=1 in config_overrides and x=2 in cmd_overrides give x=2.
    DataBlock combined;
    combined.setFrom(&config_overrides);
    merge_blk_replacing(combined, cmd_overrides);
    if (combined.paramCount() || combined.blockCount())
      apply_config_overrides(*settings, combined, allow_force_apply_all_default, keep_original_config, false);
  }
  // Written after all layers, since each of them may have changed the key; a later call without a
  // file name then loads the same file again.
  settings->setStr(SETTINGS_PATH_KEY, fileName.c_str());
  settings->clearLoadFlags(BLK_LOAD_ROBUST);
}
