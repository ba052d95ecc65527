#include "prog/engine/coreUtil/localization/locCsvParser.h"

#include "prog/engine/log/log.h"

#include <string.h>

#include <algorithm>
#include <string>

namespace
{
constexpr unsigned char BOM[3] = {0xEF, 0xBB, 0xBF};
// Keys and header cells are copied into buffers of this size (the zero byte included).
constexpr size_t CELL_BUFFER = 256;
constexpr size_t KEY_HARD_LIMIT = 4096;
// How far past the offending character a parse-error message shows the field.
constexpr ptrdiff_t ERROR_CONTEXT = 15;

std::string current_file_name;

bool is_line_end(char c)
{
  return c == '\r' || c == '\n';
}
bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\v';
}

const char *skip_bom(const char *text, const char *end)
{
  return end - text >= 3 && memcmp(text, BOM, 3) == 0 ? text + 3 : text;
}

// One field from p: its unescaped bytes go to out (when given) and their number to length.
// Answers where the field ends (at its separator, line end or the end of the text).
const char *read_field(const char *p, const char *end, char *out, size_t &length, bool report)
{
  const char *start = p;
  length = 0;
  auto emit = [&](char c)
  {
    if (out)
      out[length] = c;
    length++;
  };
  auto escaped = [&](const char *q) -> char
  {
    if (q + 1 >= end || *q != '\\')
      return 0;
    return q[1] == 'n' ? '\n' : q[1] == 't' ? '\t' : q[1] == 'r' ? '\r' : 0;
  };
  if (p < end && *p == '"')
  {
    p++;
    bool closed = false;
    while (p < end)
    {
      if (*p == '"')
      {
        if (p + 1 < end && p[1] == '"')
        {
          emit('"');
          p += 2;
          continue;
        }
        p++;
        closed = true;
        break;
      }
      if (char e = escaped(p))
      {
        emit(e);
        p += 2;
        continue;
      }
      emit(*p++);
    }
    if (!closed && report)
      logwarn("missing terminating quote in CSV item (%s):\n%s", current_file_name.c_str(),
              std::string(start, size_t(end - start)).c_str());
  }
  else
  {
    while (p < end && *p != ';' && !is_line_end(*p))
    {
      if (char e = escaped(p))
      {
        emit(e);
        p += 2;
        continue;
      }
      emit(*p++);
    }
  }
  while (p < end && is_blank(*p))
    p++;
  if (p < end && *p != ';' && !is_line_end(*p) && report)
  {
    const char *shown = std::min(end, p + 1 + ERROR_CONTEXT);
    logerr("parse error at <%s>, missing ';' or <CR> after field", std::string(start, size_t(shown - start)).c_str());
  }
  return p;
}

const char *step_separator(const char *p, const char *end)
{
  return p < end && *p == ';' ? p + 1 : p;
}

// Past the end of the row at p. A double quote opens a quoted stretch only where it
// begins a field; elsewhere (an inch mark in a text) it is an ordinary character, as
// common CSV readers take it. unpaired is set when the text ends inside a quoted stretch.
const char *skip_row(const char *p, const char *end, bool &unpaired, bool &lineEnd)
{
  unpaired = false;
  lineEnd = false;
  bool fieldStart = true;
  while (p < end)
  {
    char c = *p;
    if (fieldStart && c == '"')
    {
      p++;
      for (;;)
      {
        if (p >= end)
        {
          unpaired = true;
          return end;
        }
        if (*p == '"')
        {
          if (p + 1 < end && p[1] == '"')
          {
            p += 2;
            continue;
          }
          p++;
          break;
        }
        p++;
      }
      fieldStart = false;
      continue;
    }
    fieldStart = false;
    if (c == ';')
      fieldStart = true;
    else if (c == '\r')
    {
      lineEnd = true;
      return p + 1 < end && p[1] == '\n' ? p + 2 : p + 1;
    }
    else if (c == '\n')
    {
      lineEnd = true;
      return p + 1;
    }
    p++;
  }
  return p;
}

// The number of lines and where the second begins (null when there is no line end).
int count_lines(const char *p, const char *end, const char *&second)
{
  second = nullptr;
  int lines = 0;
  const char *start = p;
  while (p < end)
  {
    bool unpaired = false, lineEnd = false;
    p = skip_row(p, end, unpaired, lineEnd);
    if (!lineEnd)
    {
      // A quoted stretch that never closes still makes a row, so that reading it reports the
      // missing quote instead of leaving it out in silence.
      if (unpaired && end[-1] == '\n')
        lines++;
      break;
    }
    lines++;
    if (!second)
      second = p;
  }
  if (end > start && end[-1] != '\n')
    lines++;
  return lines;
}

bool header_cell_names(const char *cell, const char *language)
{
  size_t n = strlen(language);
  if (strncmp(cell, language, n) == 0)
    return true;
  const char *bracket = strchr(cell, '<');
  return bracket && strncmp(bracket + 1, language, n) == 0;
}

// Reads a key or header cell into buffer; false (after the error line) when it is too long.
enum class KeyRead
{
  ok,
  too_long
};

KeyRead read_key(const char *&p, const char *end, char (&buffer)[CELL_BUFFER])
{
  size_t length = 0;
  const char *start = p;
  read_field(p, end, nullptr, length, false);
  if (length > KEY_HARD_LIMIT)
  {
    logerr("key longer than 4096 bytes in CSV");
    p = read_field(start, end, nullptr, length, true);
    return KeyRead::too_long;
  }
  if (length >= CELL_BUFFER)
  {
    std::string key(length, '\0');
    p = read_field(start, end, key.data(), length, true);
    logerr("Too long key in CSV, len = %d, key = %s", int(length), key.c_str());
    return KeyRead::too_long;
  }
  p = read_field(start, end, buffer, length, true);
  buffer[length] = '\0';
  return KeyRead::ok;
}

// Fills the receiver's text for one field.
const char *copy_field(const char *p, const char *end, ICsvParserCB &receiver, int keyId, int language)
{
  size_t length = 0;
  read_field(p, end, nullptr, length, false);
  char *text = receiver.allocText(keyId, int(length + 1), language);
  const char *next = read_field(p, end, text, length, true);
  text[length] = '\0';
  receiver.setText(keyId, text);
  return next;
}

// The receiver's id of the key, adding it when new.
int key_id(ICsvParserCB &receiver, const char *key, bool full)
{
  int id = receiver.getKeyId(key, full);
  if (id >= 0)
    return id;
  size_t n = strlen(key);
  char *copy = receiver.allocKey(receiver.getCount(full), int(n + 1));
  memcpy(copy, key, n + 1);
  receiver.addKey(receiver.getCount(full), copy, full);
  return receiver.getKeyId(key, full);
}
} // namespace

const char *csv_current_file_name()
{
  return current_file_name.c_str();
}
void set_csv_current_file_name(const char *name)
{
  current_file_name = name ? name : "";
}

int32_t find_csv_lang_column(const char *text, size_t length, const char *language)
{
  if (!text || !length || !language)
    return -1;
  const char *end = text + length;
  const char *p = skip_bom(text, end);
  bool unpaired = false, lineEnd = false;
  const char *lineStop = skip_row(p, end, unpaired, lineEnd);
  if (!lineEnd || lineStop == p || is_line_end(*p))
    return -1;
  char cell[CELL_BUFFER];
  auto read_cell = [&]()
  {
    size_t n = 0;
    const char *start = p;
    read_field(p, end, nullptr, n, false);
    if (n >= CELL_BUFFER)
    {
      logerr("CSV header is too long, make sure the CSV separator is semicolon");
      return false;
    }
    p = read_field(start, end, cell, n, true);
    cell[n] = '\0';
    return true;
  };
  if (!read_cell())
    return -1;
  for (int32_t column = 0;; column++)
  {
    if (p >= end || *p != ';')
      return -1;
    p++;
    if (!read_cell())
      return -1;
    if (header_cell_names(cell, language))
      return column;
  }
}

bool parseCsvV2(const char *text, size_t length, int column, ICsvParserCB &receiver, bool skipHeader)
{
  const char *end = text + length;
  const char *p = length > 2 ? skip_bom(text, end) : text;
  const char *second = nullptr;
  int lines = count_lines(p, end, second);
  int rows = lines;
  if (skipHeader)
  {
    if (second)
      p = second;
    if (p >= end)
      return false;
    if (lines < 2)
      return true;
    rows = lines - 1;
  }
  else if (lines == 0)
    return true;
  char key[CELL_BUFFER];
  for (int row = 1; row <= rows && p < end; row++)
  {
    bool skipRow = read_key(p, end, key) != KeyRead::ok;
    if (skipRow)
      key[0] = '\0';
    int id = -1;
    if (key[0])
      id = key_id(receiver, key, false);
    else
      skipRow = true;
    if (p >= end)
    {
      logerr("unexpected end in row %d (%s), %s", row, key, current_file_name.c_str());
      return false;
    }
    for (int i = 0; i < column; i++)
    {
      size_t n = 0;
      p = read_field(step_separator(p, end), end, nullptr, n, true);
      if (p >= end)
      {
        logerr("unexpected end in row %d (%s), lang column %d, %s", row, key, i + 1, current_file_name.c_str());
        return false;
      }
    }
    p = step_separator(p, end);
    if (p >= end)
    {
      logerr("unexpected end in row %d (%s), %s", row, key, current_file_name.c_str());
      return false;
    }
    if (skipRow)
    {
      size_t n = 0;
      p = read_field(p, end, nullptr, n, true);
    }
    else
      p = copy_field(p, end, receiver, id, -1);
    // A text left open ran to the end of the text: it ends there (its warning is
    // logged), and nothing is left of the row to pair.
    bool unpaired = false, lineEnd = false;
    p = skip_row(p, end, unpaired, lineEnd);
    if (unpaired)
    {
      logerr("Non-paired quotation marks in row %d (%s), %s", row, key, current_file_name.c_str());
      return false;
    }
    if (!lineEnd)
      return true;
  }
  return true;
}

bool parseCsvV2Full(const char *text, size_t length, const int *columns, int languageCount, ICsvParserCB &receiver,
                    bool skipHeader)
{
  int maxColumn = -1;
  for (int l = 0; l < languageCount; l++)
    maxColumn = std::max(maxColumn, columns[l]);
  if (maxColumn < 0)
  {
    logerr("parseCsvV2Full found no required translations");
    return false;
  }
  std::vector<int> languageOf(size_t(maxColumn) + 1, -1);
  for (int l = 0; l < languageCount; l++)
    if (columns[l] >= 0)
      languageOf[size_t(columns[l])] = l;
  const char *end = text + length;
  const char *p = length > 2 ? skip_bom(text, end) : text;
  const char *second = nullptr;
  int lines = count_lines(p, end, second);
  int rows = lines;
  if (skipHeader)
  {
    if (second)
      p = second;
    if (p >= end)
      return false;
    rows = lines - 1;
  }
  receiver.reserveRows(rows);
  if (rows < 1)
    return true;
  char key[CELL_BUFFER];
  for (int row = 1; row <= rows && p < end; row++)
  {
    bool skipRow = read_key(p, end, key) != KeyRead::ok || !key[0];
    int id = skipRow ? -1 : key_id(receiver, key, true);
    for (int c = 0; c <= maxColumn; c++)
    {
      p = step_separator(p, end);
      if (skipRow || languageOf[size_t(c)] < 0)
      {
        size_t n = 0;
        p = read_field(p, end, nullptr, n, true);
      }
      else
        p = copy_field(p, end, receiver, id, languageOf[size_t(c)]);
    }
    bool unpaired = false, lineEnd = false;
    p = skip_row(p, end, unpaired, lineEnd);
    if (!lineEnd)
      return true;
  }
  return true;
}
