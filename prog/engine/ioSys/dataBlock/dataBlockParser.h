// The BLK text parser: reads one text (with the files it includes) into one DataBlock.
#pragma once

#include <stddef.h>
#include <string>
#include <vector>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"

class DataBlockParser
{
public:
  // The text's bytes up to its end form the parse area; NULs inside become spaces.
  DataBlockParser(DynString &text, const char *file_name, bool robust, DataBlock::ILoadObserver *observer);
  // The parse area is the text up to its first NUL and a line feed, with a leading
  // byte-order mark blanked (what the loaders prepare in a DynString), copied once.
  DataBlockParser(const char *text, size_t len, const char *file_name, bool robust, DataBlock::ILoadObserver *observer);
  DataBlockParser(const DataBlockParser &) = delete;
  DataBlockParser &operator=(const DataBlockParser &) = delete;

  // Reads items into blk: the whole text at the top level, else one block body up to its '}'.
  bool parse(DataBlock &blk, bool top);

  // Converts one param value from text and inserts it at `at` (negative: append); the name
  // id when already known (else negative and looked up from `name`). The new index or -1.
  // new_name: the caller knows blk has no param of this name yet, whose type the new one
  // would have to match.
  static int insertParam(DataBlock *blk, const char *name, int known_id, int type, const char *text, const char *text_end,
                         int line, const char *file_name, int at, bool new_name = false);

private:
  enum LastItem
  {
    ITEM_NONE,
    ITEM_PARAM,
    ITEM_BLOCK
  };
  struct Pending
  {
    std::string text;
    bool blockForm;
  };
  // Name ids recently looked up, per store (only stores that outlive their entries).
  struct NameMemo
  {
    const DataBlockStore *store = nullptr;
    int id = -1;
    uint8_t len = 0;
    char text[23];
  };
  static constexpr unsigned NAME_MEMO_SIZE = 128;

  const char *fileName() const;
  // Reports a syntax problem at the current line (or with the given line text); false.
  bool error(const char *message, const char *line_text = nullptr);
  void newLineAt(size_t next);
  bool skip(bool lines, bool comments);
  bool skipSpan(bool lines, bool comments);
  bool skipRest(bool lines, bool comments);
  void onComment(size_t from, size_t to, bool block_form);
  void flushPendingAsParams();
  void flushPendingAsBlocks();
  bool readName(std::string &out);
  bool readQuoted(std::string &out, bool after_value);
  bool readValue(std::string &out);
  // The value as a span of the buffer when it can be, else read into scratch.
  bool readValueSpan(const char *&text, size_t &len, std::string &scratch);
  static int parseOrdinal(std::string &name);
  int findNth(bool blocks, int id, int ordinal) const;
  // The id of a name of `len` bytes at `name`; c_name is the same name ended by a NUL.
  // slot_out (when given) receives the memo slot the name now sits in, if any.
  int memoNameId(const char *name, size_t len, const char *c_name, uint8_t *slot_out);
  void forgetNameMemo();
  bool addParam(const char *name, int type, const std::string &value, int at);
  bool addParam(const char *name, size_t name_len, int type, const char *text, size_t len, int at);
  // With the name's id when known (else negative).
  bool addParamWithId(const char *name, int known, int type, const char *text, size_t len, int at);
  bool paramDirective(std::string name, int type, const std::string &value);
  bool parseItems(bool top);
  enum PlainResult
  {
    PLAIN_READ,
    PLAIN_FAILED,
    PLAIN_OTHER
  };
  // The usual item, `name:type=value` on one line with an unquoted name and type and a
  // plain value, read in one pass; PLAIN_OTHER (nothing read) for any other form.
  PlainResult plainParam();
  // One such param; the loop in plainParam reads the following ones.
  PlainResult plainParamOnce();
  bool parseTypedParam(const std::string &name, bool unnamed);
  bool parseUntypedParam(const std::string &name, bool unnamed);
  bool parseBlock(const std::string &name, bool unnamed);
  bool parseInclude(size_t directive_start);

  std::string buf;
  size_t cur = 0;
  size_t end = 0;
  int line = 1;
  size_t lineStart = 0;
  std::vector<std::string> includeNames;
  std::vector<int> includeLines;
  DataBlock *target = nullptr;
  DataBlock *curBlk = nullptr;
  bool robust;
  bool sawNewline = false;
  LastItem lastItem = ITEM_NONE;
  std::vector<Pending> pending;
  DataBlock::ILoadObserver *observer;
  int nesting = 0;
  NameMemo nameMemo[NAME_MEMO_SIZE];
  // Per nesting depth (the last row for every deeper one) and param position: the memo slot
  // of the name the last block at that depth had there.
  uint8_t predictedSlot[8][32] = {};
  // The name of the param plainParam reads, ended by a NUL.
  char plainName[64];
  // The name ids of the params appended to the block being filled, as a 256-bit filter: a
  // name not in it has no earlier param there, and the records need no search for one.
  // Trusted only while every param of the block came through addParam (`count` of them).
  struct SeenNames
  {
    uint64_t bits[4] = {};
    uint32_t count = 0;
    bool valid = false;
  };
  SeenNames seen;
  // The buffer bytes the last block finished at each nesting depth used (the last slot
  // stands for every deeper one).
  uint32_t filledBytes[8] = {};
};
