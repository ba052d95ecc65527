// The semicolon-separated CSV dialect of the localization files: the first column holds
// the key, every further column the text in one language, the first row names the
// columns. The parsers work in place on the text and hand what they read to a receiver.
#pragma once

#include "prog/engine/coreUtil/oaHashNameMap.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

// The receiver of a parse. keyId is the receiver's id of a key; full is true for the
// several-column parse.
class ICsvParserCB
{
public:
  virtual void reserve(int count) = 0;
  virtual int getCount(bool full) = 0;
  // Room for a copy of a new key (size includes the zero byte); the copy goes to addKey.
  virtual char *allocKey(int keyId, int size) = 0;
  virtual int getKeyId(const char *key, bool full) = 0;
  virtual void addKey(int keyId, char *keyCopy, bool full) = 0;
  // Room for a row's text (size includes the zero byte); language -1 in the one-column parse.
  virtual char *allocText(int keyId, int size, int language) = 0;
  virtual void setText(int keyId, char *text) = 0;
  virtual void reserveRows(int rows) = 0;

protected:
  ~ICsvParserCB() = default;
};

// The column (0 = the first after the key column) of the first header cell that names the
// language ("English", "Text <English>", "English (old)"), or -1.
int32_t find_csv_lang_column(const char *text, size_t length, const char *language);
// The key and the text of one column from every row.
bool parseCsvV2(const char *text, size_t length, int column, ICsvParserCB &receiver, bool skipHeader);
// The key and the texts of several columns from every row: columns[l] is the column of
// language l, or -1.
bool parseCsvV2Full(const char *text, size_t length, const int *columns, int languageCount, ICsvParserCB &receiver,
                    bool skipHeader);
// One column of a whole file, header row included, into the caller's containers: key id i
// owns texts[i] (allocated with malloc; the caller frees them). False for a file that
// cannot be read, a parse that ends early or a repeated key.
bool load_col_from_csv(const char *fileName, int column, OAHashNameMap<false> &keys, std::vector<char *> &texts);

// The file name the parsers' messages show ("" before any file was read by name).
const char *csv_current_file_name();
void set_csv_current_file_name(const char *name);
