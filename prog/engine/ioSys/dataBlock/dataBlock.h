// DataBlock: the engine's hierarchical document of named, typed values (a BLK document):
// ordered params and ordered named sub-blocks, with the BLK text format, loaders and writers.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "prog/engine/coreUtil/oaHashNameMap.h"
#include "prog/engine/math/mathTypes.h"

class IGenLoad;
class IGenSave;
class DynString;
class DataBlock;

using DataBlockNameMap = OAHashNameMap<false, DefaultOAHasher<false, unsigned int>>;

// The name map shared by the binary BLK files of one packed image. The store holds one use
// of it while attached; the binary loaders attach it.
struct SharedNameMap : DataBlockNameMap
{
  std::atomic<int32_t> useCount{0};
};

// A pool of equal-size blocks (at least 2 bytes each) in pages that double in size up to
// 32768 blocks; a free block holds the index of the next free block of its page.
class FixedBlockAllocator
{
public:
  struct Page
  {
    char *mem;
    uint32_t used;
    uint16_t capacity;
    uint16_t freeHead;
  };

  FixedBlockAllocator(uint32_t block_size, uint16_t first_page_capacity);
  ~FixedBlockAllocator();
  FixedBlockAllocator(const FixedBlockAllocator &) = delete;
  FixedBlockAllocator &operator=(const FixedBlockAllocator &) = delete;

  void *allocateOneBlock();
  void freeOneBlock(void *p);
  void addPage(uint32_t n);
  // Frees every page and the page table.
  void clear();

  Page *pages = nullptr;
  uint32_t blockSize;
  uint16_t pageTableLength = 0;
  uint16_t firstPageCapacity;
};

// What a root owns and its whole tree shares: names, string values, pools and, for a
// tree read from the binary form, the packed data area.
struct DataBlockStore
{
  static constexpr uint32_t FLG_ROBUST = 1;
  static constexpr uint32_t FLG_QUIET = 2;
  static constexpr uint32_t FLG_BINARY_ONLY = 4;
  static constexpr uint32_t FLG_VALID = 8;

  DataBlockStore();
  ~DataBlockStore();
  DataBlockStore(const DataBlockStore &) = delete;
  DataBlockStore &operator=(const DataBlockStore &) = delete;

  uint32_t sharedNameCount() const { return shared ? shared->nameCount() : 0; }
  uint32_t totalNameCount() const { return sharedNameCount() + names.nameCount(); }
  // Replaces the source name (null or empty clears it).
  void setSourceName(const char *name);
  // Drops the store's use of the shared map.
  void releaseShared();

  DataBlockNameMap names;
  SharedNameMap *shared = nullptr;
  uint32_t packedBlockCount = 0;
  uint32_t packedBlocksOfs = 0;
  char *srcName = nullptr;
  uint32_t flags = FLG_VALID;
  FixedBlockAllocator blockPool;
  FixedBlockAllocator bufferPool;
  // The packed data of a binary tree (default heap, owned); null for stores made by code.
  char *packedData = nullptr;
  uint32_t packedDataSize = 0;
};

class DataBlock
{
public:
  enum ValueType : uint8_t
  {
    TYPE_NONE,
    TYPE_STRING,
    TYPE_INT,
    TYPE_REAL,
    TYPE_POINT2,
    TYPE_POINT3,
    TYPE_POINT4,
    TYPE_IPOINT2,
    TYPE_IPOINT3,
    TYPE_BOOL,
    TYPE_E3DCOLOR,
    TYPE_TM,
    TYPE_INT64,
    TYPE_IPOINT4,
    TYPE_COUNT
  };

  // Name id 0xFFFFFF in a param record means "unnamed"; no name may take it.
  static constexpr uint32_t MAX_NAME_ID = 0xFFFFFE;
  static constexpr uint32_t UNNAMED_PARAM_ID = 0xFFFFFF;
  static constexpr uint32_t MAX_COUNT = 65535;
  static constexpr uint32_t RW_MARK = 0xFFFFFFFFu;

  // One param record: name id in bits 0-23 and the type in 24-31, then the value word.
  struct Param
  {
    uint32_t nameIdAndType;
    uint32_t v;
    uint32_t nameId() const { return nameIdAndType & 0xFFFFFFu; }
    uint32_t type() const { return nameIdAndType >> 24; }
  };

  struct RwBuffer
  {
    char *data;
    uint32_t used;
    uint32_t capacity;
    char *insertGap(char *at, uint32_t size);
    void setCapacity(uint32_t c);
  };

  class IErrorReporterPipe
  {
  public:
    virtual void reportError(const char *text, bool fatal) = 0;

  protected:
    ~IErrorReporterPipe() = default;
  };

  // Makes a reporter current for the calling thread while it lives (null keeps the current one).
  class ErrorReporterScope
  {
  public:
    explicit ErrorReporterScope(IErrorReporterPipe *reporter);
    ~ErrorReporterScope();
    ErrorReporterScope(const ErrorReporterScope &) = delete;
    ErrorReporterScope &operator=(const ErrorReporterScope &) = delete;

  private:
    IErrorReporterPipe *previous;
  };

  class ILoadObserver
  {
  public:
    virtual void fileLoaded(const char *file_name) = 0;

  protected:
    ~ILoadObserver() = default;
  };

  class IIncludeFileResolver
  {
  public:
    virtual bool resolveIncludeFile(DynString &name) = 0;

  protected:
    ~IIncludeFileResolver() = default;
  };

  // Process-wide switches: written at start-up (or by the load flags and scripts), read by
  // every parse and report.
  static std::atomic<bool> missingFileIsFatal;
  static std::atomic<bool> parseErrorIsFatal;
  static std::atomic<bool> typeConflictIsFatal;
  static std::atomic<bool> missingParamIsFatal;
  static std::atomic<bool> wrongTypeQueryIsFatal;
  static std::atomic<bool> allowVarTypeChange;
  static std::atomic<bool> parseIncludesAsParams;
  static std::atomic<bool> parseOverridesNotApply;
  static std::atomic<bool> parseOverridesIgnored;
  static std::atomic<bool> parseCommentsAsParams;
  static std::atomic<bool> allowUntypedParams;

  // One process-wide empty root; it must stay empty. Reports name its file "empty".
  static DataBlock emptyBlock;
  static DataBlock &sharedEmptyBlock;

  // Type names: long (reports, writer comments) and short (the text format).
  static const char *typeLongName(int type);
  static const char *typeShortName(int type);
  // Value bytes of a type (bool 1, string and inline-only kinds as the table says).
  static uint32_t typeValueSize(int type);
  static bool isDataAreaType(int type);

  // --- Lifecycle ---
  DataBlock();
  explicit DataBlock(const char *filename);
  DataBlock(DataBlockStore *store, const char *name);
  DataBlock(const DataBlock &other);
  DataBlock(DataBlock &&other);
  DataBlock &operator=(DataBlock &&other);
  DataBlock &operator=(const DataBlock &other) = delete;
  ~DataBlock();

  void setFrom(const DataBlock *from, const char *source_name = nullptr);
  void reset();
  void resetAndDetachNameMap();
  void shareStoreWith(const DataBlock *root);
  bool operator==(const DataBlock &other) const;
  bool operator!=(const DataBlock &other) const { return !(*this == other); }
  void compact();
  size_t rwMemUsed() const;
  size_t memUsed() const;

  // --- Names and storage ---
  int findNameId(const char *name) const;
  int addNameId(const char *name);
  const char *nameOfId(int id) const;
  bool ownsStore() const { return store && (nameIdAndFlags & OWNER_BIT); }
  DataBlockStore *getStore() const { return store; }
  int getNameId() const { return int(nameIdAndFlags & NAME_MASK) - 1; }
  const char *getBlockName() const { return nameOfId(getNameId()); }
  const char *resolveFilename() const;
  bool isValid() const { return store && (store->flags & DataBlockStore::FLG_VALID); }
  bool isParamsRw() const { return paramsOfs == RW_MARK; }
  bool isBlocksRw() const { return firstBlock == RW_MARK; }

  void allocRwBuffer();
  void convertParamsToRw();
  void convertBlocksToRw();
  uint32_t paramRecordsSize() const { return uint32_t(paramsCount) * 8; }
  uint32_t dataAreaSize() const;
  uint32_t rwParamsAndDataSize() const;
  char *rwDataAt(uint32_t offset) { return rwBuf->data + offset; }
  char *insertRwBytes(uint32_t offset, uint32_t size);
  char *insertRwBytes(uint32_t offset, uint32_t size, const void *src);
  const char *packedDataAt(uint32_t offset) const { return store->packedData + offset; }
  const RwBuffer *getRwBuffer() const { return rwBuf; }
  const Param *getParamsPtr() const;
  Param *getParamsPtr() { return const_cast<Param *>(static_cast<const DataBlock *>(this)->getParamsPtr()); }
  DataBlock *const *getRwBlockPtrs() const;
  DataBlock *getPackedBlocks() const;
  const void *paramValuePtr(const Param &p) const;
  void initPacked(DataBlockStore *s, int name_id, uint16_t params, uint16_t blocks, uint32_t first_block, uint32_t params_offset);
  uint32_t internString(const char *s, size_t len);
  uint32_t appendString(const char *s, size_t len);
  uint32_t insertStrParam(uint32_t index, int name_id, const char *const *value);
  void releaseStorage();

  // --- Params ---
  uint32_t paramCount() const { return paramsCount; }
  uint32_t blockCount() const { return blocksCount; }
  int paramType(uint32_t i) const;
  int paramNameId(uint32_t i) const;
  int findParam(int name_id) const { return findParam(name_id, -1); }
  int findParam(int name_id, int after) const;
  int findParamRev(int name_id, int before) const;
  uint32_t paramCountById(int name_id) const;
  const char *getParamName(uint32_t i) const { return nameOfId(paramNameId(i)); }

#define ORVAN_BLK_FAMILY(X, T)                                                                                                   \
  T get##X(uint32_t i) const;                                                                                                    \
  T get##X(int i) const                                                                                                          \
  {                                                                                                                              \
    return get##X(uint32_t(i));                                                                                                  \
  }                                                                                                                              \
  T get##X(const char *name, T def) const;                                                                                       \
  T get##X(const char *name) const;                                                                                              \
  T get##X##ByNameId(int name_id, T def) const;                                                                                  \
  bool set##X(uint32_t i, T v);                                                                                                  \
  bool set##X(int i, T v)                                                                                                        \
  {                                                                                                                              \
    return set##X(uint32_t(i), v);                                                                                               \
  }                                                                                                                              \
  int set##X##ByNameId(int name_id, T v);                                                                                        \
  int set##X(const char *name, T v);                                                                                             \
  int add##X(const char *name, T v);                                                                                             \
  int add##X##ByNameId(int name_id, T v);
  ORVAN_BLK_FAMILY(Str, const char *)
  ORVAN_BLK_FAMILY(Int, int)
  ORVAN_BLK_FAMILY(Int64, int64_t)
  ORVAN_BLK_FAMILY(Real, float)
  ORVAN_BLK_FAMILY(Bool, bool)
  ORVAN_BLK_FAMILY(E3dcolor, E3DCOLOR)
  ORVAN_BLK_FAMILY(Point2, Point2)
  ORVAN_BLK_FAMILY(Point3, Point3)
  ORVAN_BLK_FAMILY(Point4, Point4)
  ORVAN_BLK_FAMILY(IPoint2, IPoint2)
  ORVAN_BLK_FAMILY(IPoint3, IPoint3)
  ORVAN_BLK_FAMILY(IPoint4, IPoint4)
  ORVAN_BLK_FAMILY(Tm, TMatrix)
#undef ORVAN_BLK_FAMILY

  bool setIntRw(uint32_t i, int v);
  bool setInt64Rw(uint32_t i, int64_t v);
  bool setStrRw(uint32_t i, const char *v);

  bool removeParamById(uint32_t i);
  bool removeParam(const char *name);
  bool swapParams(uint32_t i, uint32_t j);
  uint32_t changeParamName(uint32_t i, const char *name);
  void clearParams();
  static void copyParamsTo(const DataBlock *from, DataBlock *to);
  void appendParamsFrom(const DataBlock *from)
  {
    copyParamsTo(from, this);
  }

  // --- Sub-blocks ---
  DataBlock *getBlock(uint32_t i);
  const DataBlock *getBlock(uint32_t i) const;
  int findBlock(int name_id, int after = -1) const;
  int findBlockRev(int name_id, int before) const;
  uint32_t blockCountById(int name_id) const;
  DataBlock *getBlockByName(int name_id, int after = -1);
  const DataBlock *getBlockByName(int name_id, int after = -1) const;
  DataBlock *getBlockByName(const char *name)
  {
    return getBlockByName(findNameId(name));
  }
  const DataBlock *getBlockByName(const char *name) const
  {
    return getBlockByName(findNameId(name));
  }
  DataBlock *getBlockByNameEx(const char *name) const;
  DataBlock *addBlock(const char *name);
  DataBlock *addNewBlock(const char *name);
  DataBlock *addNewBlock(const DataBlock *from, const char *name);
  bool removeBlockById(uint32_t i);
  bool removeBlock(const char *name);
  bool swapBlocks(uint32_t i, uint32_t j);
  void changeBlockName(const char *name);
  void clearData();

  // --- Loading ---
  bool loadFromStream(IGenLoad &crd, const char *file_name = nullptr, ILoadObserver *observer = nullptr, int size_hint = -12);
  bool loadText(const char *text, size_t len, const char *file_name = nullptr, ILoadObserver *observer = nullptr);
  bool load(const char *file_name, ILoadObserver *observer = nullptr);
  bool parseTextBuffer(DynString &text, const char *file_name, bool robust, ILoadObserver *observer);
  bool loadWithFlags(const char *file_name, unsigned flags, ILoadObserver *observer = nullptr);
  bool loadTextWithFlags(const char *text, size_t len, unsigned flags, const char *file_name = nullptr,
                         ILoadObserver *observer = nullptr);
  bool loadFromStreamWithFlags(IGenLoad &crd, unsigned flags, const char *file_name = nullptr, ILoadObserver *observer = nullptr,
                               int size_hint = -12);
  unsigned getLoadFlags() const;
  void setLoadFlags(unsigned flags);
  void clearLoadFlags(unsigned flags);
  static void setRootIncludeResolver(IIncludeFileResolver *resolver);

  // Binary BLK forms. The loader hands a stream to these after its type byte.
  bool loadBinaryKind(IGenLoad &crd, int kind, int size_hint);
  bool loadBbf3(IGenLoad &crd, uint32_t body_size);
  // Replaces the whole tree by a name-map section and body read from crd; shared (may be
  // null) supplies the first name ids. False for a malformed body; a stream that ends early
  // throws IGenLoad::LoadException.
  bool loadBinaryBody(IGenLoad &crd, const SharedNameMap *shared);
  // Reads a stream of type 1, 3, 4 or 5 with the given shared map and dictionary.
  bool loadWithSharedNameMap(IGenLoad &crd, const SharedNameMap *shared, const struct ZSTD_DDict_s *ddict);

  // --- Writing ---
  bool writeText(IGenSave &cwr, int level) const;
  bool printToTextStream(IGenSave &cwr) const;
  bool printToTextStreamCompact(IGenSave &cwr) const;
  bool saveToTextFile(const char *file_name) const;
  bool saveToTextFileCompact(const char *file_name) const;
  bool printLimited(IGenSave &cwr, uint32_t max_lines, int max_depth = -1, int level = 0) const;
  // Binary: name-map section and body for a reader holding shared (null: none).
  bool saveBinaryBody(IGenSave &cwr, const SharedNameMap *shared) const;
  // Type byte 1 and the body; write errors pass as IGenSave::SaveException.
  void saveToStream(IGenSave &cwr) const;
  bool saveToBinaryFile(const char *file_name) const;
  // Type 2: the type-1 stream as one zstd frame behind a 24-bit size.
  void saveToPackedStream(IGenSave &cwr, int chunk_size = 65536) const;
  bool saveToPackedFile(const char *file_name, int chunk_size = 65536) const;
  // Form 3 (or with pack 3, 4 or 5, the last with cdict) for a reader holding shared; false
  // when the body or, once it was made, writing or packing it failed.
  bool saveWithSharedNameMap(IGenSave &cwr, const SharedNameMap *shared, bool pack, const struct ZSTD_CDict_s *cdict) const;
  // Replaces params and sub-blocks by those of a read-only dump node and its children.
  void setFromRoImage(const struct RoBlockNode &node);
  void setParamsFromRoImage(const struct RoBlockNode &node);
  // Adds every name of the block's id space in id order (the shared names unless the
  // store's shared map is except).
  void collectNames(DataBlockNameMap &names, const SharedNameMap *except) const;

private:
  static constexpr uint32_t OWNER_BIT = 0x80000000u;
  static constexpr uint32_t NAME_MASK = 0x3FFFFFFFu;

  friend class DataBlockParser;
  friend int blk_add_param_from_text(DataBlock *blk, const char *name, int type, const char *text, const char *text_end, int line,
                                     const char *file_name, int at);

  bool loadSharedKind(IGenLoad &crd, int kind, const char *file_name, uint32_t saved_flags);
  bool finishBinaryLoad(bool ok, const char *file_name, uint32_t saved_flags);
  bool loadFromStreamImpl(IGenLoad &crd, const char *file_name, ILoadObserver *observer, int size_hint, int zlib_depth);
  bool failLoad();
  void destroySubBlocks();
  DataBlock *subBlockAt(uint32_t i) const;
  uint32_t nameIdForSet(const char *name);
  uint32_t findParamIndex(uint32_t id) const;
  bool inPackedArray(const DataBlock *b) const;
  void freeSubBlockObject(DataBlock *b);
  bool copyTreeFrom(const DataBlock *from);
  DataBlock *addNewBlockRaw(const char *name);

  template <int TYPE, typename T> friend struct BlkFamily;

  DataBlockStore *store = nullptr;
  uint32_t nameIdAndFlags = 0;
  uint16_t paramsCount = 0;
  uint16_t blocksCount = 0;
  uint32_t firstBlock = 0;
  uint32_t paramsOfs = 0;
  RwBuffer *rwBuf = nullptr;
};

// --- Error reporting (every BLK problem goes through these) ---
void blk_issue_error(bool fatal, int line, const char *text);
void blk_report_param_missing(const DataBlock *blk, const char *param_name, int req_type);
void blk_report_file_error(const DataBlock *blk, const char *file_name, const char *message);
void blk_report_read_error(const DataBlock *blk, const char *file_name, const char *message);
void blk_report_read_error(const DataBlock *blk, const char *file_name);
void blk_report_wrong_format(const DataBlock *blk, const char *file_name, int found, int expected);
void blk_report_syntax_error(const DataBlock *blk, const char *file_name, int line, const char *message, const char *line_text);
void blk_report_param_exists(const DataBlock *blk, const char *param_name, int new_type, int existing_type,
                             const char *file_name);
void blk_report_param_exists_at(const DataBlock *blk, int name_id, int new_type, int existing_type);
void blk_report_invalid_value(const DataBlock *blk, const char *param_name, const char *value, int type, const char *file_name,
                              int line);
void blk_report_wrong_type(const DataBlock *blk, int block_name_id, int param_name_id, int queried_type, int actual_type);
void blk_report_type_change(const DataBlock *blk, int param_name_id, int new_type, int existing_type);
void blk_warn_long_string(const DataBlock *blk, const char *param_name, const char *value, const char *file_name, int line);

// --- Include resolution ---
class GenericRootIncludeFileResolver : public DataBlock::IIncludeFileResolver
{
public:
  bool resolveIncludeFile(DynString &name) override;
  void setRoot(const char *root);
  const char *root() const;

private:
  char rootDir[516] = {};
};

DataBlock::IIncludeFileResolver *set_root(const char *folder);
// Runs the installed resolver; false when none is installed or it declines.
bool resolve_root_include(DynString &name);

// Load flags of loadWithFlags and its siblings.
enum : unsigned
{
  BLK_LOAD_ROBUST = 1,
  BLK_LOAD_BINARY_ONLY = 2,
  BLK_LOAD_RESTORE_FLAGS = 4,
  BLK_LOAD_UNTYPED_PARAMS = 8,
};

// Text writer pieces, shared with the dumps.
void write_indent(IGenSave &cwr, int n);
void write_quoted_string(IGenSave &cwr, const char *s);
void write_raw_string(IGenSave &cwr, const char *s);
