// The product record of a crash report: version, product, build, start time, channel,
// comments and the process's command-line words, handed to the crash reporter.
#pragma once

#include <stdint.h>

#include "prog/engine/coreUtil/dynString.h"

class CrashReportInfo
{
public:
  // Without fill every field is empty. With it: version "0.0.0.0", product "Unknown", the
  // executable's build date and time as "2025Dec23121426", the current time in seconds since
  // 1970, release channel "rel", and the stored process arguments as words (after the first,
  // a word containing a space is wrapped in \" on both sides).
  explicit CrashReportInfo(bool fill = false);
  ~CrashReportInfo();
  // Moving takes the texts and the word list; the source is left empty.
  CrashReportInfo(CrashReportInfo &&other);
  CrashReportInfo &operator=(CrashReportInfo &&other);
  CrashReportInfo(const CrashReportInfo &) = delete;
  CrashReportInfo &operator=(const CrashReportInfo &) = delete;

  DynString version;
  DynString product;
  DynString buildId;
  DynString startTime;
  DynString releaseChannel;
  DynString comments;

  // The command-line words. The list grows to 1 entry, then doubles, and from 170 entries
  // grows by half.
  void addWord(const char *word);
  uint32_t wordCount() const { return count; }
  uint32_t wordCapacity() const { return capacity; }
  const char *word(uint32_t i) const { return words[i]->str(); }

private:
  void takeFrom(CrashReportInfo &other);
  void clearWords();

  DynString **words = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// Writes a build id from the compiler's date ("Dec 23 2025") and time ("12:14:26") texts:
// year, month abbreviation, two-digit day, hour, minute and second run together
// ("2025Dec23121426"). Texts of another shape give the empty text.
void crash_report_format_build_id(const char *date, const char *time, DynString &out);
