// The scope and value model of CheckerVisitor: symbol maps, copies, merges, joins,
// overwrites, the lazy resets, external values and the leave-scope report.
#include <string.h>

#include <algorithm>
#include <atomic>

#include "script/analyzer/checkerVisitor.h"
#include "script/analyzer/structuralEquality.h"

namespace SDCompilation
{
namespace
{
// Process-wide switch between the lazy copy-on-write model and the plain one, in which copyScope
// copies each record at once. It is atomic, so visitors on different threads may read it while it
// is set.
std::atomic<bool> plain_model{false};
// Incremented before use, so the first map gets id 1 and 0 stays free to mean "copied from no
// map", which differing_entries tests for.
std::atomic<uint64_t> next_map_id{0};

// Indexed by the symbol kind, so the order must follow the enum, with SK_IMPORT last:
// symbol_kind_name checks its argument against that value and not against the array's length.
const char *const KIND_NAMES[] = {"exception", "function",   "class",     "table",       "variable",         "let",   "const",
                                  "enum",      "enum const", "parameter", "foreach var", "external binding", "import"};

// The state a merge leaves: row = the merged branch's state, column = the destination's.
constexpr ValueState MERGE_TABLE[7][7] = {
    {VS_NO_VALUE, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED,
     VS_PARTLY_DEFINED},
    {VS_PARTLY_DEFINED, VS_ASSIGNED, VS_VARYING, VS_VARYING, VS_VARYING, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED},
    {VS_PARTLY_DEFINED, VS_VARYING, VS_INITIALIZED, VS_VARYING, VS_VARYING, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED},
    {VS_PARTLY_DEFINED, VS_VARYING, VS_VARYING, VS_VARYING, VS_VARYING, VS_PARTLY_DEFINED, VS_VARYING},
    {VS_PARTLY_DEFINED, VS_VARYING, VS_UNKNOWN, VS_VARYING, VS_UNKNOWN, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED},
    {VS_PARTLY_DEFINED, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED,
     VS_PARTLY_DEFINED},
    {VS_PARTLY_DEFINED, VS_VARYING, VS_INITIALIZED, VS_VARYING, VS_PARTLY_DEFINED, VS_PARTLY_DEFINED, VS_FUNCTION_VALUE},
};

// A record may have no symbol; it then counts as a non-variable, and the resets to unknown leave
// it alone.
bool is_variable(const SymbolValue *v)
{
  return v->symbol && v->symbol->kind == SK_VARIABLE;
}

// On equal depth the destination keeps its own scope. When the destination has none it takes the
// source's, which may be null too.
void take_deeper_assign_scope(SymbolValue *w, const SymbolValue *v)
{
  if (!w->assignScope || (v->assignScope && v->assignScope->depth > w->assignScope->depth))
    w->assignScope = v->assignScope;
}

// When the two maps are one, or one is a copy of the other as it stands, or both are
// copies of one map as it stands, the indices where they may hold different records
// (the same index names the same path in both). False for maps not related that way.
// destinationOwn receives the destination's own changes among them (entries the source
// may not hold at all).
bool differing_entries(const SymbolMap *d, const SymbolMap *s, std::vector<int32_t> &out,
                       const std::vector<int32_t> *&destinationOwn)
{
  out.clear();
  destinationOwn = nullptr;
  if (s == d)
    return true;
  // The version must match as well as the id: touch raises it on every change, so a base changed
  // after the copy was made no longer matches, and the copy's dirty list would not cover that
  // change.
  if (s->baseId == d->id && s->baseVersion == d->version)
  {
    out = s->dirty;
    return true;
  }
  if (d->baseId == s->id && d->baseVersion == s->version)
  {
    out = d->dirty;
    destinationOwn = &d->dirty;
    return true;
  }
  // Two copies of one base differ at most where either was changed. If the destination changed
  // entry 3 and the source 3 and 7, the result is 3, 3, 7; combineLevels sorts it and drops the
  // duplicate.
  if (d->baseId != 0 && d->baseId == s->baseId && d->baseVersion == s->baseVersion)
  {
    out = d->dirty;
    out.insert(out.end(), s->dirty.begin(), s->dirty.end());
    destinationOwn = &d->dirty;
    return true;
  }
  return false;
}

void chain_outermost_first(CheckerScope *scope, std::vector<CheckerScope *> &chain)
{
  chain.clear();
  for (CheckerScope *s = scope; s; s = s->parent)
    chain.push_back(s);
  std::reverse(chain.begin(), chain.end());
}
} // namespace

const char *symbol_kind_name(int32_t kind)
{
  if (kind < 0 || kind > SK_IMPORT)
    return "<unknown>";
  return KIND_NAMES[kind];
}

void set_plain_scope_model(bool on)
{
  plain_model = on;
}

bool plain_scope_model()
{
  return plain_model;
}

// Does not look for an equal path first, so the caller must know the path is absent. The text
// pointer is kept, not copied, and must outlive the table. With 8 slots six paths fit; the seventh
// makes (6 + 1) * 4 = 28 exceed 24 and doubles the table first.
void PathIndex::insert(const char *path, size_t length, uint32_t hash, int32_t value)
{
  // At most three quarters full, so that a probe for a missing path ends soon.
  if ((count + 1) * 4 > slots.size() * 3)
    grow();
  const size_t mask = slots.size() - 1;
  size_t i = home(hash);
  while (slots[i].path)
    i = (i + 1) & mask;
  slots[i] = {path, uint32_t(length), hash, value};
  count++;
}

void PathIndex::grow()
{
  std::vector<Slot> old = std::move(slots);
  slots.assign(old.empty() ? 8 : old.size() * 2, Slot());
  // Doubling the slots lowers the shift by one, so it stays at 32 minus the log of the size: 29
  // for 8 slots, 28 for 16. The first allocation has nothing to count down from and sets 29
  // outright.
  shift--;
  if (old.empty())
    shift = 32 - 3;
  const size_t mask = slots.size() - 1;
  for (const Slot &slot : old)
  {
    if (!slot.path)
      continue;
    // Positions depend on the table size, so each path is probed for afresh. The stored hash saves
    // reading the text again, and count stays as it was because no path is added.
    size_t i = home(slot.hash);
    while (slots[i].path)
      i = (i + 1) & mask;
    slots[i] = slot;
  }
}

SymbolMap::SymbolMap() : id(++next_map_id) {}

// Null means either that the path is missing or that it is held with a null record; callers that
// must tell these apart use indexOf.
SymbolValue *SymbolMap::find(std::string_view path) const
{
  int32_t i = indexOf(path);
  return i < 0 ? nullptr : at(size_t(i)).second;
}

// Indices below lowerSize belong to the map underneath, with this map's replacements taking
// precedence; the rest are its own additions. With lowerSize 10, index 12 is entries[2]. The map
// underneath is flat, so this goes down one step at most.
std::pair<const char *, SymbolValue *> SymbolMap::at(size_t i) const
{
  if (i >= lowerSize)
    return entries[i - lowerSize];
  std::pair<const char *, SymbolValue *> entry = lower->at(i);
  if (SymbolValue *const *replaced = overrides.find(int32_t(i)))
    entry.second = *replaced;
  return entry;
}

// Every change has to pass through here. The version tells copies that their base has moved on,
// and dirty lists each changed index once. The variables list is not pruned: an index stays on it
// even if a non-variable later replaces the record.
void SymbolMap::touch(int32_t i, const SymbolValue *value)
{
  version++;
  if (dirtyListed.set(i, true))
    dirty.push_back(i);
  if (value && is_variable(value) && variablesListed.set(i, true))
    variables.push_back(i);
}

void SymbolMap::set(const char *storedPath, SymbolValue *value)
{
  const uint32_t hash = path_hash(storedPath);
  int32_t i = indexOf(storedPath, hash);
  if (i >= 0)
  {
    setAt(i, value);
    return;
  }
  append(storedPath, hash, value);
}

// The path must not be in the map yet. The new index is the size before the entry is added, and
// existing indices don't move, which is what lets related maps be compared index by index.
void SymbolMap::append(const char *storedPath, uint32_t hash, SymbolValue *value)
{
  int32_t i = int32_t(size());
  entries.emplace_back(storedPath, value);
  index.insert(storedPath, strlen(storedPath), hash, i);
  touch(i, value);
}

void SymbolMap::setAt(int32_t i, SymbolValue *value)
{
  // An entry of the lower map is replaced in overrides and not in place, since other maps may be
  // reading that lower map.
  if (size_t(i) >= lowerSize)
    entries[size_t(i) - lowerSize].second = value;
  else
    overrides.set(i, value);
  touch(i, value);
}

SymbolMap *SymbolMap::cloneForWrite()
{
  SymbolMap *copy = new SymbolMap();
  // Lie over a flat map: this one when it is flat, else the one this lies over, with
  // this one's own changes copied, unless they have grown large: then flatten.
  size_t own = overrides.size() + entries.size();
  // With 100 entries underneath, up to 66 own changes are copied as they are; the 67th causes a
  // flat rebuild, which bounds both the cost of a copy and the size of the overlay.
  if (!lower || own > lowerSize / 2 + 16)
  {
    if (lower)
    {
      // Walking by index gives each path the same position in the flat copy, so the variables list
      // and later dirty comparisons still fit. Entries are added directly, not through append, so
      // the copy starts with an empty dirty list.
      for (size_t i = 0; i < size(); i++)
      {
        auto [path, value] = at(i);
        copy->entries.emplace_back(path, value);
        const size_t length = strlen(path);
        copy->index.insert(path, length, path_hash(std::string_view(path, length)), int32_t(i));
      }
    }
    else
    {
      // The reference this pointer stands for is not counted here; writableMap adds it after the
      // call.
      copy->lower = this;
      copy->lowerSize = size();
    }
  }
  else
  {
    copy->lower = lower;
    copy->lowerSize = lowerSize;
    copy->overrides = overrides;
    copy->entries = entries;
    copy->index = index;
  }
  copy->variables = variables;
  copy->variablesListed = variablesListed;
  // The id and version at this moment define what the copy's dirty list is relative to;
  // differing_entries and derivesFrom rely on the pair.
  copy->baseId = id;
  copy->baseVersion = version;
  return copy;
}

bool SymbolMap::derivesFrom(const SymbolMap *other) const
{
  return this == other || (baseId == other->id && baseVersion == other->version);
}

void FunctionInfo::addModified(Node *scopeOwner, const char *storedPath)
{
  // A null path stands for the whole level, as forgetLevelVariables records it. The index keeps a
  // view of the text, so storedPath must live as long as this object; noteModified passes arena
  // text for that reason.
  std::string_view key = storedPath ? std::string_view(storedPath) : std::string_view();
  if (modifiedIndex.emplace(std::make_pair(scopeOwner, key), true).second)
    modifiedSymbols.push_back({scopeOwner, storedPath});
}

void FunctionInfo::mergeNested(const FunctionInfo &nested)
{
  // Changes to the level this function itself owns are dropped, so what is passed on from the
  // nested function concerns other owners' levels.
  for (const Modified &m : nested.modifiedSymbols)
    if (m.owner != owner)
      addModified(m.owner, m.path);
}

// ---------------------------------------------------------------------------
// Records and levels

SymbolInfo *CheckerVisitor::newSymbol(Node *node, SymbolKind kind, CheckerScope *owner)
{
  SymbolInfo *s = new (arena->allocate(sizeof(SymbolInfo))) SymbolInfo();
  s->node = node;
  s->kind = kind;
  s->ownerScope = owner;
  return s;
}

SymbolValue *CheckerVisitor::newValue(SymbolInfo *symbol, ValueState state, Node *expression)
{
  SymbolValue *v = new (arena->allocate(sizeof(SymbolValue))) SymbolValue();
  v->symbol = symbol;
  v->state = state;
  v->expression = expression;
  v->changeCounter = currentScope ? currentScope->changeCounter : 0;
  // A reset applies to records whose stamp is below its time, so stamping with the current clock
  // keeps earlier resets away from the new record.
  v->stamp = clock;
  return v;
}

// The copy keeps the old stamp, so resets still pending for the original are pending for it too. A
// caller that wants them applied runs materialize; one that wants them ignored sets the stamp.
SymbolValue *CheckerVisitor::cloneValue(const SymbolValue *v, uint64_t ownerTag)
{
  SymbolValue *copy = new (arena->allocate(sizeof(SymbolValue))) SymbolValue(*v);
  copy->ownerTag = ownerTag;
  return copy;
}

CheckerScope *CheckerVisitor::newScope(CheckerScope *parent, Node *owner)
{
  CheckerScope *s = new (arena->allocate(sizeof(CheckerScope))) CheckerScope();
  s->parent = parent;
  s->depth = parent ? parent->depth + 1 : 0;
  s->owner = owner;
  // The scope lives in the arena but its map is on the heap and counted, so the map has to be
  // given back through releaseMap, as destroyScope does for a chain.
  s->symbols = new SymbolMap();
  trackMap(s->symbols);
  s->tag = newTag();
  return s;
}

void CheckerVisitor::trackMap(SymbolMap *map)
{
  map->livePrevious = nullptr;
  map->liveNext = liveMaps;
  if (liveMaps)
    liveMaps->livePrevious = map;
  liveMaps = map;
}

void CheckerVisitor::untrackMap(SymbolMap *map)
{
  if (map->livePrevious)
    map->livePrevious->liveNext = map->liveNext;
  else
    liveMaps = map->liveNext;
  if (map->liveNext)
    map->liveNext->livePrevious = map->livePrevious;
}

void CheckerVisitor::releaseMap(SymbolMap *map)
{
  // A map holds one reference to the map it lies over, so deleting it may free that one as well.
  // The loop stops at the first map still in use.
  while (map && --map->references == 0)
  {
    SymbolMap *lower = map->lower;
    untrackMap(map);
    delete map;
    map = lower;
  }
}

// Returns the level's map once no other holder shares it, copying it if needed. The copy replaces
// level->symbols, so map pointers fetched before the call may be out of date, while indices remain
// valid.
SymbolMap *CheckerVisitor::writableMap(CheckerScope *level)
{
  if (level->symbols->references == 1)
    return level->symbols;
  SymbolMap *copy = level->symbols->cloneForWrite();
  // The copy's hold on the lower map keeps that map's count above one while a level also uses it,
  // so that level copies before writing and the entries underneath stay fixed.
  if (copy->lower)
    copy->lower->references++;
  trackMap(copy);
  releaseMap(level->symbols);
  level->symbols = copy;
  return copy;
}

const char *CheckerVisitor::storePath(const char *path)
{
  return arena->copyText(path);
}

void CheckerVisitor::noteModified(FunctionInfo *function, Node *scopeOwner, const char *path)
{
  // Asking first avoids copying the same path into the arena on every repeated assignment. Code
  // outside any function passes null and records nothing.
  if (function && !function->hasModified(scopeOwner, path))
    function->addModified(scopeOwner, path ? storePath(path) : nullptr);
}

bool CheckerVisitor::isStale(const CheckerScope *level, const SymbolValue *v) const
{
  // Only a reset that changes something counts: every copy of a chain starts with one,
  // and a read of a record the resets leave as it is must not copy it.
  bool var = is_variable(v);
  // With stamp 5 and unknownSince 8, an initialized variable is stale. One that is already
  // unknown, with no expression and no flags, is not, as the reset would change nothing.
  if (var && v->stamp < level->unknownSince && (v->state != VS_UNKNOWN || v->expression || v->flags))
    return true;
  if ((v->assigned || v->assignScope) && (v->stamp < level->unassignedSince || (!var && v->stamp < level->unassignedNonVarSince)))
    return true;
  return v->assigned && v->stamp < level->pendingClearedSince;
}

// Applies the level's pending resets to the record itself, so it must be given a snapshot or a
// record the level owns. The final stamp prevents the same resets from being applied again.
void CheckerVisitor::materialize(const CheckerScope *level, SymbolValue *v)
{
  bool var = is_variable(v);
  if (var && v->stamp < level->unknownSince)
  {
    v->state = VS_UNKNOWN;
    v->expression = nullptr;
    v->flags = 0;
  }
  if (v->stamp < level->unassignedSince || (!var && v->stamp < level->unassignedNonVarSince))
  {
    v->assigned = false;
    v->assignScope = nullptr;
  }
  if (v->stamp < level->pendingClearedSince)
    v->assigned = false;
  v->stamp = clock;
}

// The snapshot is not put into the map, so two reads of a stale record return different pointers,
// and anything written to the result would be lost. Writers go through ownLevelValue.
const SymbolValue *CheckerVisitor::readLevel(CheckerScope *level, int32_t i)
{
  SymbolValue *v = level->symbols->at(size_t(i)).second;
  if (!v || !isStale(level, v))
    return v;
  // A snapshot: reading must not copy a level shared with other chains.
  SymbolValue *snapshot = cloneValue(v, 0);
  materialize(level, snapshot);
  return snapshot;
}

SymbolValue *CheckerVisitor::ownLevelValue(CheckerScope *level, int32_t i)
{
  SymbolMap *map = writableMap(level);
  SymbolValue *v = map->at(size_t(i)).second;
  if (!v)
    return nullptr;
  // A differing tag means another level may hold this record, so it is copied before the resets
  // are applied. copyScope and overwriteScopes renew tags to disown every record of a level at
  // once.
  if (v->ownerTag != level->tag || isStale(level, v))
  {
    if (v->ownerTag != level->tag)
      v = cloneValue(v, level->tag);
    materialize(level, v);
    // Even a record updated in place is stored again, so that the version rises and its index is
    // on the dirty list.
    map->setAt(i, v);
  }
  else
  {
    // Up to date (the resets so far leave it as it is): stamp it so that none of them
    // undoes what the caller writes into it now.
    v->stamp = clock;
  }
  return v;
}

// The innermost level that holds the path wins, and the hash is computed once for the whole chain.
// A null result with where set means the path is held with a null record; with where null it was
// not found.
const SymbolValue *CheckerVisitor::lookupValue(const char *path, CheckerScope **where)
{
  const std::string_view key(path);
  const uint32_t hash = path_hash(key);
  for (CheckerScope *s = currentScope; s; s = s->parent)
  {
    int32_t i = s->symbols->indexOf(key, hash);
    if (i < 0)
      continue;
    if (where)
      *where = s;
    return readLevel(s, i);
  }
  if (where)
    *where = nullptr;
  return nullptr;
}

// Finds the same record as lookupValue, but gives one that may be changed in place, which can copy
// the level's map and the record. Use it when a write will follow.
SymbolValue *CheckerVisitor::lookupValueForWrite(const char *path, CheckerScope **where)
{
  const std::string_view key(path);
  const uint32_t hash = path_hash(key);
  for (CheckerScope *s = currentScope; s; s = s->parent)
  {
    int32_t i = s->symbols->indexOf(key, hash);
    if (i < 0)
      continue;
    if (where)
      *where = s;
    return ownLevelValue(s, i);
  }
  if (where)
    *where = nullptr;
  return nullptr;
}

void CheckerVisitor::declareValue(CheckerScope *scope, const char *path, SymbolValue *value)
{
  SymbolMap *map = writableMap(scope);
  // A record some other level may change in place is shared from now on.
  value->ownerTag = value->ownerTag == 0 || value->ownerTag == scope->tag ? scope->tag : 0;
  value->stamp = clock;
  // Once a path with a dot has been declared the flag stays set, whatever happens to that path
  // later.
  dottedKeys = dottedKeys || strchr(path, '.');
  const uint32_t hash = path_hash(path);
  int32_t i = map->indexOf(path, hash);
  // A path already in the map keeps its stored text, so the arena copy is made for new paths
  // alone.
  if (i >= 0)
    map->setAt(i, value);
  else
    map->append(storePath(path), hash, value);
}

void CheckerVisitor::adoptInto(CheckerScope *level, const char *path, SymbolValue *value)
{
  // The record now sits in two maps: neither may change it in place.
  value->ownerTag = 0;
  // The value is already up to date as the source saw it. Without a fresh stamp, a reset of the
  // destination that came after the value's old stamp would wipe it: stamp 5 under an unknownSince
  // of 8 would read as unknown.
  if (isStale(level, value))
  {
    value = cloneValue(value, level->tag);
    value->stamp = clock;
  }
  SymbolMap *map = writableMap(level);
  const uint32_t hash = path_hash(path);
  int32_t i = map->indexOf(path, hash);
  if (i >= 0)
    map->setAt(i, value);
  else
    map->append(path, hash, value);
}

CheckerScope *CheckerVisitor::findScopeByOwner(CheckerScope *scope, const Node *owner)
{
  for (CheckerScope *s = scope; s; s = s->parent)
    if (s->owner == owner)
      return s;
  return nullptr;
}

namespace
{
void release_external(void *, const ExternalValue &value)
{
  // The tree's value type and the VM's are distinct types of one size, so the bytes are copied
  // across. This gives back the reference makeExternalValue took.
  tagSDObject v;
  static_assert(sizeof(v) == sizeof(value), "the tree holds the VM's value record");
  memcpy(static_cast<void *>(&v), &value, sizeof(v));
  release_value(v);
}
} // namespace

SymbolValue *CheckerVisitor::makeExternalValue(const tagSDObject &value, const Node *origin)
{
  ExternalValue held;
  memcpy(&held, &value, sizeof(held));
  // The node keeps the value beyond this call, so it takes its own reference, paired with
  // release_external.
  add_ref(value);
  void *memory = arena->allocate(sizeof(ExternalValueExpr));
  ExternalValueExpr *node = new (memory) ExternalValueExpr(held, release_external, nullptr);
  if (origin)
    node->copySpan(origin);
  externalValues.push_back(node);
  SymbolInfo *symbol = newSymbol(node, SK_EXTERNAL, nullptr);
  SymbolValue *v = newValue(symbol, VS_INITIALIZED, node);
  // A null value may be null; its type word being 0 (no value at all) counts the same.
  v->flags = (value.type == SDTYPE_NULL || value.type == 0) ? VF_MAY_BE_NULL : 0;
  return v;
}

// ---------------------------------------------------------------------------
// Copies

CheckerScope *CheckerVisitor::copyScope(CheckerScope *scope, bool functionEntry)
{
  CheckerScope *copiedParent = nullptr;
  // One time serves all levels: records stamped before it fall under the new resets, and those
  // written afterwards do not.
  uint64_t now = tick();
  chain_outermost_first(scope, chainScratch);
  for (CheckerScope *level : chainScratch)
  {
    CheckerScope *c = new (arena->allocate(sizeof(CheckerScope))) CheckerScope();
    c->parent = copiedParent;
    c->changeCounter = copiedParent ? copiedParent->changeCounter + 1 : 0;
    c->depth = copiedParent ? copiedParent->depth + 1 : 0;
    c->owner = level->owner;
    c->tag = newTag();
    if (plainModel)
    {
      c->symbols = new SymbolMap();
      trackMap(c->symbols);
      for (size_t i = 0; i < level->symbols->size(); i++)
      {
        const SymbolValue *v = readLevel(level, int32_t(i));
        SymbolValue *n = cloneValue(v, c->tag);
        n->stamp = clock;
        if (functionEntry && is_variable(v))
        {
          n->state = VS_UNKNOWN;
          n->expression = nullptr;
          n->flags = 0;
        }
        else
        {
          n->assigned = false;
          n->assignScope = nullptr;
        }
        c->symbols->set(level->symbols->at(i).first, n);
      }
    }
    else
    {
      // Both sides now read one map: neither may change it, nor its records, in place.
      c->symbols = level->symbols;
      c->symbols->references++;
      // Taking a copy changes the source as well. Its records carry the old tag, so the next write
      // to one copies it first and the new chain does not see the change.
      level->tag = newTag();
      c->unknownSince = level->unknownSince;
      c->unassignedSince = level->unassignedSince;
      c->unassignedNonVarSince = level->unassignedNonVarSince;
      c->pendingClearedSince = level->pendingClearedSince;
      if (functionEntry)
        c->unknownSince = c->unassignedNonVarSince = now;
      else
        c->unassignedSince = now;
    }
    copiedParent = c;
  }
  return copiedParent;
}

// Releases the maps of every level up to the root, so it is meant for a chain from copyScope whose
// parents are copies too. The scope objects stay in the arena, but without a map they can't be
// used.
void CheckerVisitor::destroyScope(CheckerScope *copy)
{
  for (CheckerScope *s = copy; s; s = s->parent)
  {
    releaseMap(s->symbols);
    s->symbols = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Merges

void CheckerVisitor::mergeValues(SymbolValue *w, const SymbolValue *v)
{
  // An assignment counts after the merge if both branches made it.
  w->assigned = w->assigned && v->assigned;
  take_deeper_assign_scope(w, v);
  bool var = is_variable(w);
  if (w->state == v->state)
  {
    // For non-variables an equal state is enough; a variable must also hold an equal expression,
    // or its value becomes varying.
    if (!var || isEqual(w->expression, v->expression))
    {
      // Either branch may leave null behind; only both together prove it is not.
      uint64_t mayBeNull = (w->flags | v->flags) & VF_MAY_BE_NULL;
      uint64_t notNull = mayBeNull ? 0 : (w->flags & v->flags & VF_NOT_NULL);
      w->flags = (w->flags & ~(VF_MAY_BE_NULL | VF_NOT_NULL)) | mayBeNull | notNull;
      return;
    }
    w->state = VS_VARYING;
    w->expression = nullptr;
    w->flags = 0;
    return;
  }
  w->flags = 0;
  if (!var)
    return;
  // The table is not symmetric, so the order of the indices matters: [4][2] gives VS_UNKNOWN but
  // [2][4] gives VS_VARYING. Equal states were handled above, so the diagonal is not reached from
  // here.
  w->state = MERGE_TABLE[v->state][w->state];
  w->expression = nullptr;
}

template <typename Combine> void CheckerVisitor::combineLevels(CheckerScope *d, CheckerScope *s, bool merge, Combine combine)
{
  SymbolMap *dm = d->symbols;
  SymbolMap *sm = s->symbols;
  // When the two levels' maps are related (see differing_entries), only the entries
  // either side changed, plus the source's variables after a call's reset, need a look
  // of their own: every other entry differs at most by a cleared pending assignment,
  // which the destination takes as one lazy reset.
  std::vector<int32_t> &indices = indexScratch;
  const std::vector<int32_t> *destinationOwn = nullptr;
  // Entries outside the list are not visited, so the source's resets must cover the destination's.
  // If the destination had a later reset, or the non-variable resets differed, unlisted entries
  // could differ in more than the assignment marks.
  bool fast = !plainModel && differing_entries(dm, sm, indices, destinationOwn) && s->unknownSince >= d->unknownSince &&
              s->unassignedSince >= d->unassignedSince && s->unassignedNonVarSince == d->unassignedNonVarSince &&
              s->pendingClearedSince >= d->pendingClearedSince;
  if (fast)
  {
    // The source was reset to unknown after the two parted, so all its variables may differ, even
    // those on neither dirty list.
    if (s->unknownSince > d->unknownSince)
      indices.insert(indices.end(), sm->variables.begin(), sm->variables.end());
    // An index listed twice would be combined twice. Sorting also moves the indices beyond the
    // source's size to the end, where the loop below removes them.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    // Entries only the destination has are not the source's to merge.
    while (!indices.empty() && size_t(indices.back()) >= sm->size())
      indices.pop_back();
  }
  else
  {
    indices.resize(sm->size());
    for (size_t i = 0; i < indices.size(); i++)
      indices[i] = int32_t(i);
  }
  std::vector<SymbolValue *> &changed = changedScratch;
  changed.clear();
  for (int32_t i : indices)
  {
    const char *path = sm->at(size_t(i)).first;
    const SymbolValue *v = readLevel(s, i);
    const uint32_t hash = path_hash(path);
    // The destination is searched by path because indices may disagree past the common base: if
    // both sides copied a map of 10 entries and each added a path, index 10 names a different one
    // on each side.
    int32_t j = d->symbols->indexOf(path, hash);
    if (j >= 0)
    {
      const SymbolValue *w = readLevel(d, j);
      // The same path with another symbol is a different declaration, so the destination's record
      // is left alone.
      if (!w || !v || w->symbol != v->symbol || w == v)
      {
        // Left as it is: in the fast path it must not take the lazy reset below either.
        if (fast && w)
          changed.push_back(ownLevelValue(d, j));
        continue;
      }
      SymbolValue *owned = ownLevelValue(d, j);
      combine(owned, v);
      changed.push_back(owned);
      continue;
    }
    if (!merge || !v)
      continue;
    // The branch's record is copied: the branch may still be walked after the merge.
    SymbolValue *inserted = cloneValue(v, d->tag);
    // The variable is known on one of the two ways alone, so its value can't be relied on after
    // they meet.
    if (is_variable(inserted))
    {
      inserted->state = VS_PARTLY_DEFINED;
      inserted->expression = nullptr;
    }
    inserted->flags = 0;
    inserted->stamp = clock;
    writableMap(d)->append(path, hash, inserted);
    changed.push_back(inserted);
  }
  if (fast && (s->unassignedSince > d->unassignedSince || s->pendingClearedSince > d->pendingClearedSince))
  {
    // The destination's own changes are not the shared entries the reset stands for,
    // whether the source holds their paths or not.
    if (destinationOwn)
    {
      // Copied first, because ownLevelValue may add to the dirty list while it is being walked.
      std::vector<int32_t> own = *destinationOwn;
      for (int32_t i : own)
        if (size_t(i) < d->symbols->size() && d->symbols->at(size_t(i)).second)
          changed.push_back(ownLevelValue(d, i));
    }
    // The reset is made after the changed records are collected, and they are stamped with its own
    // time. Their stamp is then not below it, so their merged assignment marks survive while
    // untouched entries lose theirs.
    uint64_t now = tick();
    d->pendingClearedSince = now;
    for (SymbolValue *v : changed)
      v->stamp = now;
  }
}

// Pairs the levels from the innermost outwards, so both chains should start at the same depth;
// mergeToCommonDepth sees to that. Returns the destination's counter from before the merge: with
// counters 4 and 6 it returns 4 and leaves 7.
int32_t CheckerVisitor::mergeScopes(CheckerScope *destination, CheckerScope *source)
{
  int32_t previous = destination->changeCounter;
  for (CheckerScope *d = destination, *s = source; d && s; d = d->parent, s = s->parent)
    combineLevels(d, s, true, [](SymbolValue *w, const SymbolValue *v) { mergeValues(w, v); });
  destination->changeCounter = std::max(destination->changeCounter, source->changeCounter) + 1;
  return previous;
}

void CheckerVisitor::mergeToCommonDepth(CheckerScope *destination, CheckerScope *source)
{
  // At most one of the two loops moves. With the destination at depth 5 and the source at 3, the
  // destination climbs two levels, and its deeper levels are not touched.
  while (destination && source && source->depth < destination->depth)
    destination = destination->parent;
  while (destination && source && destination->depth < source->depth)
    source = source->parent;
  if (destination && source)
    mergeScopes(destination, source);
}

// Stricter than a merge on flags, which survive if both sides have them, and narrower on entries:
// paths that the source alone holds are not added.
void CheckerVisitor::joinScopes(CheckerScope *destination, CheckerScope *source)
{
  for (CheckerScope *d = destination, *s = source; d && s; d = d->parent, s = s->parent)
    combineLevels(d, s, false,
                  [](SymbolValue *w, const SymbolValue *v)
                  {
                    w->flags &= v->flags;
                    w->assigned = w->assigned && v->assigned;
                    take_deeper_assign_scope(w, v);
                    if (is_variable(w) && !isEqual(w->expression, v->expression))
                    {
                      w->state = VS_VARYING;
                      w->expression = nullptr;
                    }
                  });
  destination->changeCounter = std::max(destination->changeCounter, source->changeCounter) + 1;
}

void CheckerVisitor::overwriteScopes(CheckerScope *destination, CheckerScope *source)
{
  for (CheckerScope *d = destination, *s = source; d && s; d = d->parent, s = s->parent)
  {
    if (!plainModel && s->symbols->derivesFrom(d->symbols))
    {
      // The source holds every path of the destination: take its map and its resets.
      if (s->symbols != d->symbols)
      {
        s->symbols->references++;
        releaseMap(d->symbols);
        d->symbols = s->symbols;
      }
      // Both chains now read one map, so both give up ownership of its records. The resets below
      // must be taken along, because the stored records are correct only when read together with
      // them.
      d->tag = newTag();
      s->tag = newTag();
      d->unknownSince = s->unknownSince;
      d->unassignedSince = s->unassignedSince;
      d->unassignedNonVarSince = s->unassignedNonVarSince;
      d->pendingClearedSince = s->pendingClearedSince;
      continue;
    }
    // Paths held by the destination alone keep their records here. The cast lets adoptInto clear
    // the owner tag of a record the source still holds, so the source too copies it before its
    // next write.
    for (size_t i = 0; i < s->symbols->size(); i++)
    {
      SymbolValue *v = const_cast<SymbolValue *>(readLevel(s, int32_t(i)));
      if (v)
        adoptInto(d, s->symbols->at(i).first, v);
    }
  }
}

std::vector<std::pair<const char *, const SymbolValue *>> CheckerVisitor::levelEntries(CheckerScope *level)
{
  std::vector<std::pair<const char *, const SymbolValue *>> out;
  for (size_t i = 0; i < level->symbols->size(); i++)
    out.emplace_back(level->symbols->at(i).first, readLevel(level, int32_t(i)));
  return out;
}

// Writes into the record directly, so the caller must pass one that the level owns. The change is
// noted under the scope that declared the symbol, or under this level when the symbol has none.
void CheckerVisitor::makeUnknown(CheckerScope *level, const char *path, SymbolValue *value)
{
  if (!is_variable(value))
    return;
  noteModified(currentFunction, value->symbol->ownerScope ? value->symbol->ownerScope->owner : level->owner, path);
  value->state = VS_UNKNOWN;
  value->expression = nullptr;
  value->flags = 0;
}

void CheckerVisitor::forgetLevelVariables(CheckerScope *level)
{
  noteModified(currentFunction, level->owner, nullptr);
  if (!plainModel)
  {
    // A single new time stands for resetting every variable in the level; isStale and materialize
    // apply it when a record is next read or written.
    level->unknownSince = tick();
    return;
  }
  for (size_t i = 0; i < level->symbols->size(); i++)
  {
    SymbolValue *v = level->symbols->at(i).second;
    if (!v || !is_variable(v))
      continue;
    // Taken for writing after the kind check, so that constants and functions don't cause copies.
    v = ownLevelValue(level, int32_t(i));
    v->state = VS_UNKNOWN;
    v->expression = nullptr;
    v->flags = 0;
  }
}

void CheckerVisitor::forgetAllVariables(CheckerScope *scope)
{
  for (CheckerScope *level = scope; level; level = level->parent)
    forgetLevelVariables(level);
}

// ---------------------------------------------------------------------------
// Declarations never used

void CheckerVisitor::reportUnusedSymbols(CheckerScope *scope)
{
  for (size_t i = 0; i < scope->symbols->size(); i++)
  {
    const char *path = scope->symbols->at(i).first;
    // Read without applying resets, since they change a record's value and marks but not its
    // symbol.
    const SymbolValue *v = scope->symbols->at(i).second;
    if (!v || !v->symbol || strcmp(path, "this") == 0 || v->symbol->kind == SK_ENUM_CONST)
      continue;
    const SymbolInfo *s = v->symbol;
    if (s->used)
    {
      // A leading underscore marks a name as deliberately unused, so a parameter or foreach
      // variable that has one and is used anyway gets its own diagnostic. For unused names the
      // underscore suppresses the report.
      if ((s->kind == SK_PARAMETER || s->kind == SK_FOREACH_VAR) && path[0] == '_' && s->node)
        report(s->node, diagnostic_row(291), symbol_kind_name(s->kind), path);
      continue;
    }
    if (path[0] == '_')
      continue;
    if (s->kind == SK_IMPORT)
    {
      // An import is reported by the position kept in its own record, not through a tree node.
      if (s->import)
        reportAt(s->import->line, s->import->column, s->import->name);
      continue;
    }
    if (s->node)
      report(s->node, diagnostic_row(228), symbol_kind_name(s->kind), path);
  }
}
} // namespace SDCompilation
