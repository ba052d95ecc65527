/*
 * Loads CSV localization files into one process-wide table and answers text lookups by key, by
 * handle or by language. A loader takes the module lock, obtains the bytes, picks a column and
 * runs the CSV parser, which writes into the table through LocTableParserCB; some loaders then
 * pack the texts into one shared block. Key lookups yield a handle made of generation, index and
 * tag, and reading a handle checks the generation before it touches a text. Overrides live beside
 * the table and answer only for keys it lacks. Shutdown frees the table and advances its
 * generation, after which loading can start again.
 */
#include "prog/engine/coreUtil/localization/localization.h"

#include "prog/engine/coreUtil/localization/locCsvParser.h"
#include "prog/engine/coreUtil/oaHashNameMap.h"
#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/critSec.h"
#include "prog/engine/osApiWrappers/platformInfo.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace
{
constexpr uint32_t FNV_OFFSET_BASIS = 2166136261u;
constexpr uint32_t FNV_PRIME = 16777619u;
// A handle: generation in the high bits, key or override index + 1 above the tag bits.
constexpr unsigned HANDLE_INDEX_SHIFT = 2;
// Bits 0-1 hold the tag, bits 2-33 the index + 1, and the generation starts at bit 34, so
// LocTextId has to be 64 bits wide. Key id 0 in generation 1 gives (1 << 34) | (1 << 2) =
// 17179869188.
constexpr unsigned HANDLE_GENERATION_SHIFT = 34;
constexpr uint64_t HANDLE_INDEX_MASK = (uint64_t(1) << 32) - 1;
// Both tag bits set mark an override; a table key carries 0 there, so the two index spaces cannot
// be mixed up.
constexpr uintptr_t OVERRIDE_TAG = 3;

// Parallel stores joined by dense ids: an id from keys indexes texts, one from lowerKeys indexes
// lowerToKeyId, and one from languages indexes languagePluralRules. Growing one side without the
// other breaks the lookups.
struct LocTable
{
  std::vector<char *> texts;
  OAHashNameMap<false> keys;
  PluralFormFn pluralRule = nullptr;
  OAHashNameMap<false> lowerKeys;
  std::vector<int32_t> lowerToKeyId;
  // Row-major: row r in language l sits at r * languageCount() + l, so with 3 languages row 2,
  // language 1 is slot 7.
  std::vector<char *> fullTexts;
  OAHashNameMap<false> fullKeys;
  OAHashNameMap<false> languages;
  std::vector<PluralFormFn> languagePluralRules;

  uint32_t languageCount() const { return languages.nameCount(); }
};

CritSec module_lock;
bool lock_created = false;
LocTable *table = nullptr;
// Owned block of packed texts, back to back, each with its zero byte. A table slot points either
// into it or at a malloc'ed string of its own.
char *pool = nullptr;
uint32_t pool_size = 0;
// Advanced by every shutdown, so that handles kept over it read "" instead of freed memory.
uint32_t table_generation = 1;
// Hashes of the keys already reported missing, kept sorted for the binary search. Keys are told
// apart by hash alone, and shutdown leaves the list as it is, so the once holds for the whole
// process.
std::vector<uint32_t> missing_keys;
OAHashNameMap<false> interned;
// Maps an override key to its place in override_texts, whose pointers lead into override_pool; the
// three are therefore cleared together.
std::unordered_map<std::string, uint32_t> override_index;
std::vector<const char *> override_texts;
OAHashNameMap<false> override_pool;
uint32_t override_generation = 1;

struct LockGuard
{
  LockGuard() { localization_lock(); }
  ~LockGuard() { localization_unlock(); }
};

bool in_pool(const char *p)
{
  return pool && p >= pool && p < pool + pool_size;
}

// A pooled text is left alone, because it goes with the whole block; calling free on a pointer
// inside the block would corrupt the heap.
void free_text(char *text)
{
  if (text && !in_pool(text))
    free(text);
}

LocTable &ensure_table()
{
  if (!table)
    table = new LocTable;
  return *table;
}

// Needs an existing table, which the callers check. The case-insensitive way lowers the key with
// the same byte table that addKey uses, so both sides agree, and then steps from the lower-case id
// to the key id.
int32_t find_loc_key_id(const char *key, bool caseInsensitive)
{
  if (!caseInsensitive)
  {
    uint32_t id = table->keys.getNameId(key);
    return id == OAHashNameMap<false>::NO_ID ? -1 : int32_t(id);
  }
  std::string lower(key);
  for (char &c : lower)
    c = char(lower_case_table[(unsigned char)c]);
  uint32_t id = table->lowerKeys.getNameId(lower.c_str());
  return id == OAHashNameMap<false>::NO_ID ? -1 : table->lowerToKeyId[id];
}

LocTextId handle_of(uint32_t generation, uint64_t index, uintptr_t tag)
{
  return LocTextId((uint64_t(generation) << HANDLE_GENERATION_SHIFT) | ((index + 1) << HANDLE_INDEX_SHIFT) | tag);
}

// A table key wins over an override of the same name. Overrides are matched by exact spelling even
// in a case-insensitive call, and are not found at all while there is no table.
LocTextId find_handle(const char *key, bool caseInsensitive)
{
  if (!key || !*key || !table)
    return 0;
  int32_t id = find_loc_key_id(key, caseInsensitive);
  if (id >= 0)
    return handle_of(table_generation, uint64_t(id), 0);
  auto found = override_index.find(key);
  if (found != override_index.end() && override_texts[found->second])
    return handle_of(override_generation, found->second, OVERRIDE_TAG);
  return 0;
}

uint32_t fnv1_hash(const char *text)
{
  uint32_t h = FNV_OFFSET_BASIS;
  for (const unsigned char *p = (const unsigned char *)text; *p; p++)
    h = (h * FNV_PRIME) ^ *p;
  return h;
}

// The receiver that fills the module's table.
class LocTableParserCB final : public ICsvParserCB
{
public:
  explicit LocTableParserCB(LocTable &t) : t(t) {}

  void reserve(int) override {}
  int getCount(bool full) override { return int(full ? t.fullKeys.nameCount() : t.keys.nameCount()); }
  char *allocKey(int, int size) override { return static_cast<char *>(malloc(size_t(size))); }
  // A known key gives its existing id, so a row repeated in a later file reuses the slot instead
  // of adding a second key.
  int getKeyId(const char *key, bool full) override
  {
    if (!key)
      return -1;
    uint32_t id = full ? t.fullKeys.getNameId(key) : t.keys.getNameId(key);
    return id == OAHashNameMap<false>::NO_ID ? -1 : int(id);
  }
  // Takes over copy, the buffer malloc'ed by allocKey, and frees it at the end; the name maps must
  // therefore keep their own copy of the string.
  void addKey(int, char *copy, bool full) override
  {
    if (full)
    {
      uint32_t row = t.fullKeys.addNameId(copy);
      // Grows to whole rows and never shrinks: row 2 with 3 languages needs at least 9 slots. New
      // slots are null, which means no text.
      t.fullTexts.resize(std::max(t.fullTexts.size(), size_t(row + 1) * t.languageCount()), nullptr);
    }
    else
    {
      uint32_t id = t.keys.addNameId(copy);
      if (t.texts.size() < size_t(id) + 1)
        t.texts.resize(size_t(id) + 1, nullptr);
      // Lowers the buffer in place, so this has to come after keys has taken the exact spelling.
      for (char *c = copy; *c; c++)
        *c = char(lower_case_table[(unsigned char)*c]);
      uint32_t lowerCount = t.lowerKeys.nameCount();
      uint32_t lowerId = t.lowerKeys.addNameId(copy);
      // Only a lower-case name not seen before gets an entry, so the first spelling keeps it: with
      // Quit as key 1 and quit as key 2, a case-insensitive lookup yields key 1.
      if (lowerId >= lowerCount)
        t.lowerToKeyId.push_back(int32_t(id));
    }
    free(copy);
  }
  // The parser writes straight into the slot's new buffer, which is why setText has nothing left
  // to do. A negative language selects the main table. The key's earlier text is freed first, so
  // the file parsed last wins.
  char *allocText(int keyId, int size, int language) override
  {
    char *&slot = language < 0 ? t.texts[size_t(keyId)] : t.fullTexts[size_t(keyId) * t.languageCount() + size_t(language)];
    free_text(slot);
    slot = static_cast<char *>(malloc(size_t(size)));
    return slot;
  }
  void setText(int, char *) override {}
  void reserveRows(int rows) override
  {
    if (rows > 0)
      t.fullTexts.reserve(size_t(rows) * t.languageCount());
  }

private:
  LocTable &t;
};

// A file's bytes with a line feed and a zero byte appended; false when it cannot be read whole.
bool read_whole_file(const char *fileName, std::unique_ptr<char[]> &text, size_t &length)
{
  if (!fileName)
    return false;
  FullFileLoadCB file(fileName);
  int64_t size = file.targetDataSize();
  // Keeps the size plus the two appended bytes within an int, which is also the type of the count
  // given to readSome.
  if (size < 0 || size > INT32_MAX - 2)
    return false;
  text.reset(new (std::nothrow) char[size_t(size) + 2]);
  if (!text)
    return false;
  int64_t got = 0;
  // A read may bring fewer bytes than asked for, so the loop goes on until all have arrived; a
  // count of zero or less before that fails the load.
  while (got < size)
  {
    int n = file.readSome(text.get() + got, int(size - got));
    if (n <= 0)
      return false;
    got += n;
  }
  text[size_t(size)] = '\n';
  text[size_t(size) + 1] = '\0';
  // Counts the line feed but not the zero byte: a 10-byte file gives 11 and an empty one gives 1.
  length = size_t(size) + 1;
  return true;
}

// Columns count from 0 at the first one after the key. The wanted language is tried first, then
// the default one, then column 0. The final true makes the parser treat the first row as a header.
bool parse_main_text(const char *text, size_t length, const char *language)
{
  LocTable &t = ensure_table();
  int32_t column = find_csv_lang_column(text, length, language);
  if (column < 0)
    column = find_csv_lang_column(text, length, get_default_lang());
  if (column < 0)
    column = 0;
  LocTableParserCB receiver(t);
  return parseCsvV2(text, length, column, receiver, true);
}

bool load_main_file(const char *fileName, const char *language)
{
  std::unique_ptr<char[]> text;
  size_t length = 0;
  if (!read_whole_file(fileName, text, length))
    return false;
  // Parser messages name the current file, so the name is set before parsing starts.
  set_csv_current_file_name(fileName);
  return parse_main_text(text.get(), length, language);
}

// The column is given by number and the final false makes the first row ordinary data, so a header
// row would be stored as a key.
bool load_column_text(const char *text, size_t length, int column)
{
  LocTableParserCB receiver(ensure_table());
  return parseCsvV2(text, length, column, receiver, false);
}

bool load_full_loc_table_file(const char *fileName)
{
  std::unique_ptr<char[]> text;
  size_t length = 0;
  if (!read_whole_file(fileName, text, length))
    return false;
  set_csv_current_file_name(fileName);
  LocTable &t = ensure_table();
  // A language that this file lacks keeps -1 as its column and is logged, while the others still
  // load.
  std::vector<int> columns(t.languageCount(), -1);
  for (uint32_t l = 0; l < t.languageCount(); l++)
  {
    columns[l] = find_csv_lang_column(text.get(), length, t.languages.getName(l));
    if (columns[l] < 0)
      logerr("Language '%s' not found.", t.languages.getName(l));
  }
  LocTableParserCB receiver(t);
  return parseCsvV2Full(text.get(), length, columns.data(), int(columns.size()), receiver, true);
}

// Measures the texts, copies them into a new block and repoints each slot. Text pointers handed
// out earlier are dead afterwards, but handles hold an index and stay good. If the sum does not
// fit 32 bits or the allocation fails, everything stays where it was.
void pack_localization_texts()
{
  if (!table)
    return;
  std::vector<char **> slots;
  uint64_t total = 0;
  for (auto *texts : {&table->texts, &table->fullTexts})
    for (char *&slot : *texts)
      if (slot)
      {
        slots.push_back(&slot);
        total += strlen(slot) + 1;
      }
  if (total > UINT32_MAX)
    return;
  // With no texts at all one byte is requested, since malloc(0) may return null and would look
  // like a failure.
  char *block = static_cast<char *>(malloc(size_t(total ? total : 1)));
  if (!block)
    return;
  char *at = block;
  for (char **slot : slots)
  {
    size_t n = strlen(*slot) + 1;
    memcpy(at, *slot, n);
    free_text(*slot);
    *slot = at;
    at += n;
  }
  // Texts packed earlier were copied out of this block in the loop, so it can only go once every
  // slot has been moved.
  free(pool);
  pool = block;
  pool_size = uint32_t(total);
}

// Visits the "file" params of a sub-block, first to last or last to first.
template <class F> void for_each_file(const DataBlock *block, bool reverse, F visit)
{
  if (!block)
    return;
  uint32_t n = block->paramCount();
  for (uint32_t k = 0; k < n; k++)
  {
    // Three params in reverse are visited as 2, 1, 0. The last text parsed for a key stays, so the
    // order decides which file wins.
    uint32_t i = reverse ? n - 1 - k : k;
    if (strcmp(block->getParamName(i), "file") == 0 && block->paramType(i) == DataBlock::TYPE_STRING)
      visit(block->getStr(i));
  }
}
} // namespace

void localization_lock()
{
  // Shutdown destroys the section and clears the flag, so the next call creates it anew.
  if (!lock_created)
  {
    critsec_create(&module_lock, "localization");
    lock_created = true;
  }
  critsec_enter(&module_lock);
}

void localization_unlock()
{
  critsec_leave(&module_lock);
}

LocTextId find_localized_text_id(const char *key, bool caseInsensitive)
{
  return find_handle(key, caseInsensitive);
}

// While there is no table this returns 0 and notes nothing, so a lookup made before loading does
// not use up the key's one report.
LocTextId get_localized_text_id(const char *key, bool caseInsensitive)
{
  LocTextId id = find_handle(key, caseInsensitive);
  if (id || !key || !*key || !table)
    return id;
  bool report = false;
  {
    LockGuard guard;
    uint32_t h = fnv1_hash(key);
    auto at = std::lower_bound(missing_keys.begin(), missing_keys.end(), h);
    if (at == missing_keys.end() || *at != h)
    {
      missing_keys.insert(at, h);
      report = true;
    }
  }
  // Logged after the guard's scope has ended, so the lock taken here is not held during the log
  // call.
  if (report)
    logdbg("[LANG] error: no key '%s' in localization table", key);
  return 0;
}

// Asks the table alone: a key that has only an override answers false.
bool does_localized_text_exist(const char *key, bool caseInsensitive)
{
  return key && *key && table && find_loc_key_id(key, caseInsensitive) >= 0;
}

// Never returns null. The pointer belongs to the module and may not survive the next load, so
// callers that keep something should keep the handle.
const char *get_localized_text_by_id(LocTextId id)
{
  if (!id || !table)
    return "";
  uint32_t generation = uint32_t(uint64_t(id) >> HANDLE_GENERATION_SHIFT);
  // An index field of 0 wraps to the largest uint64_t here and then fails the size checks below.
  uint64_t index = ((uint64_t(id) >> HANDLE_INDEX_SHIFT) & HANDLE_INDEX_MASK) - 1;
  if ((id & OVERRIDE_TAG) == OVERRIDE_TAG)
  {
    if (generation != override_generation || index >= override_texts.size() || !override_texts[index])
      return "";
    return override_texts[index];
  }
  // The index alone is not enough: after a shutdown and a new load the same id can belong to
  // another key.
  if (generation != table_generation || index >= table->texts.size() || !table->texts[index])
    return "";
  return table->texts[index];
}

int32_t getLangId(const char *language)
{
  if (!language || !*language || !table)
    return -1;
  uint32_t id = table->languages.getNameId(language);
  return id == OAHashNameMap<false>::NO_ID ? -1 : int32_t(id);
}

int32_t loc_get_lang_id(const char *language)
{
  return getLangId(language);
}

// Answers null rather than "" when the key, the language or the translation is absent, so callers
// can tell a missing text from an empty one.
const char *get_localized_text_for_lang_id(const char *key, int32_t language)
{
  if (!key || !*key || !table || language < 0 || uint32_t(language) >= table->languageCount())
    return nullptr;
  uint32_t row = table->fullKeys.getNameId(key);
  if (row == OAHashNameMap<false>::NO_ID)
    return nullptr;
  size_t at = size_t(row) * table->languageCount() + size_t(language);
  return at < table->fullTexts.size() ? table->fullTexts[at] : nullptr;
}

const char *get_localized_text_for_lang(const char *key, const char *language)
{
  if (!key || !*key)
    return nullptr;
  int32_t id = getLangId(language);
  return id < 0 ? nullptr : get_localized_text_for_lang_id(key, id);
}

const char *get_language_name_by_id(int32_t language)
{
  if (!table || language < 0 || uint32_t(language) >= table->languageCount())
    return nullptr;
  return table->languages.getName(uint32_t(language));
}

// Answers -1 until startup_localization_full has set a rule; the other loaders do not touch it.
int get_plural_form_id(int32_t n)
{
  if (!table || !table->pluralRule)
    return -1;
  return table->pluralRule(n);
}

int get_plural_form_id_for_lang(const char *language, int32_t n)
{
  int32_t id = getLangId(language);
  if (id < 0)
    return -1;
  return table->languagePluralRules[size_t(id)](n);
}

// Equal texts share one pointer, which is good until shutdown clears the names.
const char *intern_localization_string(const char *text)
{
  if (!text)
    return nullptr;
  LockGuard guard;
  return interned.getName(interned.addNameId(text));
}

// Both vectors are resized to the key count and share one index. Reading texts at each key id is
// in range because addKey grows it with the keys. The pointers are borrowed from the table.
int get_localization_keys_and_texts(std::vector<const char *> &keys, std::vector<const char *> &texts)
{
  if (!table)
  {
    keys.clear();
    texts.clear();
    return 0;
  }
  uint32_t n = table->keys.nameCount();
  keys.resize(n);
  texts.resize(n);
  for (uint32_t i = 0; i < n; i++)
  {
    keys[i] = table->keys.getName(i);
    texts[i] = table->texts[i] ? table->texts[i] : "";
  }
  return int(n);
}

bool load_localization_file(const char *fileName, const char *language)
{
  LockGuard guard;
  ensure_table();
  bool ok = load_main_file(fileName, language ? language : get_default_lang());
  if (ok)
    pack_localization_texts();
  return ok;
}

bool load_localization_from_stream(InPlaceMemLoadCB &stream, const char *language)
{
  LockGuard guard;
  ensure_table();
  int64_t size = stream.targetDataSize();
  if (size < 0 || !stream.getData())
    return false;
  bool ok = parse_main_text(static_cast<const char *>(stream.getData()), size_t(size), language ? language : get_default_lang());
  if (ok)
    pack_localization_texts();
  return ok;
}

// A file that fails makes the result false but does not stop the rest, so the table can be filled
// even when this answers false.
bool startup_localization_full(const DataBlock &settings, const char *language)
{
  LockGuard guard;
  LocTable &t = ensure_table();
  if (!language)
    language = choose_startup_language(settings);
  bool reverse = settings.getBool("reverseLoad", false);
  bool ok = true;
  for_each_file(settings.getBlockByName("locTable"), reverse,
                [&](const char *file)
                {
                  if (!load_main_file(file, language))
                  {
                    logerr("can't load localization table from %s", file);
                    ok = false;
                  }
                });
  t.pluralRule = get_plural_rule(language);
  const DataBlock *full = settings.getBlockByName("locTableFull");
  if (full && full->paramCount() > 0)
  {
    const DataBlock *translation = settings.getBlockByName("text_translation");
    const DataBlock *platform = translation ? translation->getBlockByName(get_platform_string_id()) : nullptr;
    // A block for the current platform replaces the general list; the two are not merged.
    const DataBlock *listed = platform ? platform : translation;
    // Language ids follow the order of the list, and their count is the row stride of fullTexts,
    // so the list has to be complete before the full files are parsed.
    t.languages.clear();
    t.languagePluralRules.clear();
    if (listed)
      for (uint32_t i = 0; i < listed->paramCount(); i++)
        if (listed->paramType(i) == DataBlock::TYPE_STRING)
        {
          const char *name = listed->getStr(i);
          // A repeated name gets no new id, so pushing a rule for it would shift the rules of the
          // languages after it.
          if (t.languages.getNameId(name) != OAHashNameMap<false>::NO_ID)
            continue;
          t.languages.addNameId(name);
          t.languagePluralRules.push_back(get_plural_rule(name));
        }
    for_each_file(full, reverse,
                  [&](const char *file)
                  {
                    if (!load_full_loc_table_file(file))
                    {
                      logerr("can't load full localization table from %s", file);
                      ok = false;
                    }
                  });
  }
  pack_localization_texts();
  return ok;
}

// Reads the same column number from each file and neither packs the texts nor sets a plural rule.
// A locTableFull block is only logged and does not change the result.
bool startup_localization(const DataBlock &settings, int column)
{
  LockGuard guard;
  ensure_table();
  bool ok = true;
  for_each_file(settings.getBlockByName("locTable"), false,
                [&](const char *file)
                {
                  std::unique_ptr<char[]> text;
                  size_t length = 0;
                  // The comma operator sets the file name after a good read and before the parse.
                  if (!read_whole_file(file, text, length) ||
                      (set_csv_current_file_name(file), !load_column_text(text.get(), length, column)))
                  {
                    logerr("can't load localization table from %s", file);
                    ok = false;
                  }
                });
  if (settings.getBlockByName("locTableFull"))
    logerr("%s block not supported for %s", "locTableFull", "startup_localization");
  return ok;
}

bool load_localization_column_file(const char *fileName, int column)
{
  LockGuard guard;
  std::unique_ptr<char[]> text;
  size_t length = 0;
  if (!read_whole_file(fileName, text, length))
    return false;
  set_csv_current_file_name(fileName);
  return load_column_text(text.get(), length, column);
}

// The texts stay separate allocations until a packing loader runs; free_text copes with both
// kinds.
bool load_localization_column_stream(InPlaceMemLoadCB &stream, int column)
{
  LockGuard guard;
  int64_t size = stream.targetDataSize();
  if (size < 0 || !stream.getData())
    return false;
  return load_column_text(static_cast<const char *>(stream.getData()), size_t(size), column);
}

// The answer is the key id if the table has the key (0 for its first key), else the pointer of a
// non-empty override already present, else that of the text just stored. A null key gives 0. The
// table is created because override lookups need one.
intptr_t add_localization_override(const char *key, const char *text)
{
  LocTable &t = ensure_table();
  if (!key)
    return 0;
  uint32_t id = t.keys.getNameId(key);
  if (id != OAHashNameMap<false>::NO_ID)
    return intptr_t(id);
  auto found = override_index.find(key);
  if (found != override_index.end() && override_texts[found->second] && *override_texts[found->second])
    return intptr_t(override_texts[found->second]);
  const char *stored = override_pool.getName(override_pool.addNameId(text ? text : ""));
  // An empty override is refilled under its old index, so handles to it read the new text.
  if (found != override_index.end())
    override_texts[found->second] = stored;
  else
  {
    override_index.emplace(key, uint32_t(override_texts.size()));
    override_texts.push_back(stored);
  }
  return intptr_t(stored);
}

void add_localization_overrides(const DataBlock &overrides)
{
  for (uint32_t i = 0; i < overrides.paramCount(); i++)
    if (overrides.paramType(i) == DataBlock::TYPE_STRING)
      add_localization_override(overrides.getParamName(i), overrides.getStr(i));
}

void clear_localization_overrides()
{
  override_index.clear();
  override_texts.clear();
  override_pool.clear();
  // Makes older handles read "" even when a new override takes the same index.
  override_generation++;
}

// Slots are freed while the pool bounds still stand, because free_text needs them to spot pooled
// texts; the block follows. Overrides and the list of reported keys are kept.
void shutdown_localization()
{
  localization_lock();
  if (table)
  {
    for (auto *texts : {&table->texts, &table->fullTexts})
      for (char *slot : *texts)
        free_text(slot);
    delete table;
    table = nullptr;
  }
  free(pool);
  pool = nullptr;
  pool_size = 0;
  table_generation++;
  interned.clear();
  localization_unlock();
  // The section is left before it is destroyed, as it must not be held at that point.
  critsec_destroy(&module_lock);
  lock_created = false;
}

namespace
{
// The receiver of the stand-alone column loader: every key is new, a repeated one is an
// error (its row is left out and the load answers false).
class LoadColParserCB final : public ICsvParserCB
{
public:
  LoadColParserCB(OAHashNameMap<false> &keys, std::vector<char *> &texts) : keys(keys), texts(texts) {}

  void reserve(int count) override { texts.reserve(size_t(count)); }
  int getCount(bool) override { return int(texts.size()); }
  char *allocKey(int, int size) override { return static_cast<char *>(malloc(size_t(size))); }
  // Claims each key is unknown, so that repeated rows also reach the duplicate check in addKey.
  int getKeyId(const char *, bool) override { return -1; }
  void addKey(int, char *copy, bool) override
  {
    rowIsDuplicate = keys.getNameId(copy) != OAHashNameMap<false>::NO_ID;
    if (rowIsDuplicate)
    {
      logerr("Duplicate localization table entry '%s'", copy);
      anyDuplicate = true;
    }
    else
      keys.addNameId(copy);
    free(copy);
  }
  char *allocText(int, int size, int) override { return static_cast<char *>(malloc(size_t(size))); }
  // Relies on addKey having run for the same row. A duplicate's text is freed here and its key is
  // not added, so neither list gains an entry for that row.
  void setText(int, char *text) override
  {
    if (rowIsDuplicate)
      free(text);
    else
      texts.push_back(text);
  }
  void reserveRows(int) override {}

  bool anyDuplicate = false;

private:
  OAHashNameMap<false> &keys;
  std::vector<char *> &texts;
  bool rowIsDuplicate = false;
};
} // namespace

// Fills the caller's containers and leaves the module's table alone. The caller releases each text
// with free, also after a false result, since the rows accepted by then stay. A key already
// present in keys counts as a duplicate.
bool load_col_from_csv(const char *fileName, int column, OAHashNameMap<false> &keys, std::vector<char *> &texts)
{
  LockGuard guard;
  std::unique_ptr<char[]> text;
  size_t length = 0;
  // A length of 1 is the appended line feed alone, so an empty file is refused.
  if (!read_whole_file(fileName, text, length) || length <= 1)
    return false;
  LoadColParserCB receiver(keys, texts);
  bool ok = parseCsvV2(text.get(), length, column, receiver, false);
  return ok && !receiver.anyDuplicate;
}
