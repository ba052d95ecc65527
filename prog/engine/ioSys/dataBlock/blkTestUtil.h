// Test helpers for DataBlock: a reporter that collects texts, text round trips through
// memory streams, and a scope that makes every BLK problem non-fatal.
#pragma once

#include <string>
#include <vector>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"

struct CollectingReporter : DataBlock::IErrorReporterPipe
{
  struct Report
  {
    std::string text;
    bool fatal;
  };
  std::vector<Report> reports;
  void reportError(const char *text, bool fatal) override { reports.push_back({text, fatal}); }
  std::string last() const { return reports.empty() ? std::string() : reports.back().text; }
};

// Installs a collecting reporter for the scope.
struct ReportScope
{
  CollectingReporter rep;
  DataBlock::ErrorReporterScope scope{&rep};
};

inline std::string blk_to_text(const DataBlock &b, bool compact = false)
{
  DynamicMemGeneralSaveCB cwr(default_heap(), 0, 4096);
  if (compact)
    b.printToTextStreamCompact(cwr);
  else
    b.printToTextStream(cwr);
  return std::string(cwr.data ? cwr.data : "", size_t(cwr.dataSize));
}

inline bool blk_parse(DataBlock &b, const std::string &text, const char *name = nullptr)
{
  return b.loadText(text.data(), text.size(), name);
}
