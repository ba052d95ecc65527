/*
 * Builds and owns the texts that describe the running product. A filled record takes its build id
 * from the compiler's date and time and its words from the stored process arguments, so those must
 * be stored before it is made. The word list is an array of separately allocated strings belonging
 * to one record; a move hands the array over and empties the source.
 */
#include "prog/engine/report/crash/crashReportInfo.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "prog/engine/startup/argStore.h"

namespace
{
constexpr const char *DEFAULT_VERSION = "0.0.0.0";
constexpr const char *DEFAULT_PRODUCT = "Unknown";
constexpr const char *DEFAULT_RELEASE_CHANNEL = "rel";
// A word with a space is quoted so that the reporter can hand the command line on as text.
constexpr const char *WORD_QUOTE = "\\\"";
// Below this many entries the word list doubles; from it on it grows by half.
constexpr uint32_t WORDS_DOUBLING_LIMIT = 170;
constexpr size_t DATE_TEXT_LENGTH = 11; // "Dec 23 2025"
constexpr size_t TIME_TEXT_LENGTH = 8;  // "12:14:26"

void move_text(DynString &to, DynString &from)
{
  // The text is copied before the source is cleared, so the two must be different objects;
  // operator= sees to that with its self check.
  to.assign(from.str());
  from.assign("");
}

uint32_t grown_capacity(uint32_t cap)
{
  // Doubling zero would give zero, so an empty list needs its own first step.
  if (cap == 0)
    return 1;
  return cap < WORDS_DOUBLING_LIMIT ? cap * 2 : cap + cap / 2;
}

bool all_digits(const char *s, size_t n)
{
  for (size_t i = 0; i < n; i++)
    if (s[i] < '0' || s[i] > '9')
      return false;
  return true;
}
} // namespace

void crash_report_format_build_id(const char *date, const char *time, DynString &out)
{
  // Cleared first, so that each early return leaves the empty text and not an older id.
  out.assign("");
  if (!date || !time || strlen(date) != DATE_TEXT_LENGTH || strlen(time) != TIME_TEXT_LENGTH)
    return;
  // "Mmm dd yyyy" with a space-padded day; "hh:mm:ss".
  char day[3] = {date[4] == ' ' ? '0' : date[4], date[5], '\0'};
  if (!all_digits(day, 2) || !all_digits(date + 7, 4) || !all_digits(time, 2) || !all_digits(time + 3, 2) ||
      !all_digits(time + 6, 2) || time[2] != ':' || time[5] != ':')
    return;
  char text[32];
  // The precisions cut fixed fields out of longer texts: from "12:14:26", time + 3 with %.2s gives
  // "14".
  snprintf(text, sizeof(text), "%.4s%.3s%.2s%.2s%.2s%.2s", date + 7, date, day, time, time + 3, time + 6);
  out.assign(text);
}

CrashReportInfo::CrashReportInfo(bool fill)
{
  if (!fill)
    return;
  version.assign(DEFAULT_VERSION);
  product.assign(DEFAULT_PRODUCT);
  crash_report_format_build_id(__DATE__, __TIME__, buildId);
  char now[24];
  snprintf(now, sizeof(now), "%llu", (unsigned long long)::time(nullptr));
  startTime.assign(now);
  releaseChannel.assign(DEFAULT_RELEASE_CHANNEL);

  int argc = ovs_get_argc();
  const char *const *argv = ovs_get_argv();
  for (int i = 0; i < argc; i++)
  {
    // Entry 0 is the program path and stays bare even with a space in it.
    if (i == 0 || !strchr(argv[i], ' '))
    {
      addWord(argv[i]);
      continue;
    }
    DynString quoted;
    quoted.assign(WORD_QUOTE);
    quoted.append(argv[i], int(strlen(argv[i])));
    quoted.append(WORD_QUOTE, int(strlen(WORD_QUOTE)));
    addWord(quoted.str());
  }
}

CrashReportInfo::~CrashReportInfo()
{
  clearWords();
}

CrashReportInfo::CrashReportInfo(CrashReportInfo &&other)
{
  takeFrom(other);
}

CrashReportInfo &CrashReportInfo::operator=(CrashReportInfo &&other)
{
  if (this != &other)
  {
    clearWords();
    takeFrom(other);
  }
  return *this;
}

void CrashReportInfo::takeFrom(CrashReportInfo &other)
{
  move_text(version, other.version);
  move_text(product, other.product);
  move_text(buildId, other.buildId);
  move_text(startTime, other.startTime);
  move_text(releaseChannel, other.releaseChannel);
  move_text(comments, other.comments);
  words = other.words;
  count = other.count;
  capacity = other.capacity;
  // The source must let go of the array, or its destructor would delete the same words again.
  other.words = nullptr;
  other.count = other.capacity = 0;
}

void CrashReportInfo::clearWords()
{
  for (uint32_t i = 0; i < count; i++)
    delete words[i];
  delete[] words;
  words = nullptr;
  count = capacity = 0;
}

void CrashReportInfo::addWord(const char *word)
{
  if (count == capacity)
  {
    uint32_t cap = grown_capacity(capacity);
    DynString **grown = new DynString *[cap];
    // Just the pointers move to the larger array, so a text obtained from word() stays valid when
    // the list grows.
    for (uint32_t i = 0; i < count; i++)
      grown[i] = words[i];
    delete[] words;
    words = grown;
    capacity = cap;
  }
  DynString *w = new DynString;
  w->assign(word ? word : "");
  words[count++] = w;
}
