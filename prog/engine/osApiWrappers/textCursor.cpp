/*
 * Writes text into a caller's buffer through a cursor whose pos and remaining move together; a cut
 * append or a formatting error sets remaining to 0, after which both functions return at once.
 */
#include "prog/engine/osApiWrappers/textCursor.h"

#include <stdio.h>
#include <string.h>

void text_cursor_append(TextCursor &cursor, const char *text, int len)
{
  if (cursor.remaining <= 0 || !cursor.pos)
    return;
  if (!text || len <= 0)
  {
    *cursor.pos = '\0';
    return;
  }
  if (len < cursor.remaining)
  {
    memcpy(cursor.pos, text, size_t(len));
    cursor.pos += len;
    cursor.remaining -= len;
    *cursor.pos = '\0';
    return;
  }
  const int fit = cursor.remaining - 1;
  memcpy(cursor.pos, text, size_t(fit));
  cursor.pos += fit;
  *cursor.pos = '\0';
  cursor.remaining = 0;
}

void text_cursor_vprintf(TextCursor &cursor, const char *format, va_list args)
{
  if (cursor.remaining <= 0 || !cursor.pos)
    return;
  const int n = format ? vsnprintf(cursor.pos, size_t(cursor.remaining), format, args) : -1;
  if (n < 0)
  {
    // Whatever the failed call left behind is cut off at the old position.
    *cursor.pos = '\0';
    cursor.pos[cursor.remaining - 1] = '\0';
    cursor.remaining = 0;
    return;
  }
  // vsnprintf returns the length the whole text needs: 8 characters into 6 bytes give n = 8 but
  // written = 5, leaving remaining at 1.
  const int written = n < cursor.remaining ? n : cursor.remaining - 1;
  cursor.pos += written;
  cursor.remaining -= written;
}
