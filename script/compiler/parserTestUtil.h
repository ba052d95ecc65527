// Test helpers: parse a source with a standalone host and get its tree dump or its
// first diagnostic.
#pragma once

#include <string>
#include <vector>

#include "script/compiler/compileHost.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/parseSource.h"
#include "script/compiler/treeDump.h"

namespace parsetest
{
struct Report
{
  int kind;
  std::string message;
  int line, column, width;
  std::string excerpt;
  bool hasExcerpt;
  std::string sourceName;
};

struct ParseResult
{
  bool ok = false;
  std::string dump;            // the tree dump (positions on), when ok
  std::string error;           // the host's last error
  std::vector<Report> reports; // what the compile-error handler received
  std::vector<CompilerDiagnostic> diagnostics;
  std::vector<int> widths;
  uint64_t defaultBitsAfter = 0;
};

inline ParseResult parse(const std::string &src, bool positions = true, bool keepComments = true, uint64_t bits = 0x14,
                         const char *name = "test.mrl", uint64_t options = 0)
{
  StandaloneCompileHost host;
  host.defaultBits = bits;
  host.optionBits = options;
  ParseResult r;
  host.onCompileError =
      [&](int kind, const char *message, const char *sourceName, int64_t line, int64_t column, const char *excerpt)
  {
    r.reports.push_back(Report{kind, message, int(line), int(column), 0, excerpt ? excerpt : "", excerpt != nullptr,
                               sourceName ? sourceName : ""});
  };
  host.onDiagnostic = [&](const CompilerDiagnostic &d)
  {
    r.diagnostics.push_back(d);
    r.widths.push_back(d.width);
  };
  {
    CompilerArena ast(&host, "AST");
    SourceComments comments(&host);
    SDCompilation::RootBlock *root =
        SDCompilation::parse_to_root(&ast, &host, src.data(), src.size(), name, keepComments ? &comments : nullptr, true);
    r.ok = root != nullptr;
    if (root)
    {
      SDCompilation::MemoryOutputStream out;
      SDCompilation::dump_ast(root, positions, out);
      r.dump.assign(reinterpret_cast<const char *>(out.data()), out.size());
    }
  }
  // The callback runs before the handler, one record per report.
  for (size_t i = 0; i < r.reports.size() && i < r.widths.size(); i++)
    r.reports[i].width = r.widths[i];
  // Diagnostic records point at texts that died with the parse.
  for (CompilerDiagnostic &d : r.diagnostics)
    d.message = d.sourceName = nullptr;
  r.error = host.lastError;
  r.defaultBitsAfter = host.defaultBits;
  return r;
}
} // namespace parsetest
