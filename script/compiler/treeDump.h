// The indented text dump of a syntax tree: one node or section label per line, with
// tree-drawing prefixes ("|-", "`-", "| ") and optionally each node's start position.
#pragma once

#include <stdint.h>

#include <vector>

#include "script/compiler/compilerStreams.h"
#include "script/compiler/syntaxTree.h"

namespace SDCompilation
{
class IndentedTreeRenderer : public Visitor
{
public:
  IndentedTreeRenderer(OutputStream *out, bool showPositions) : output(out), positions(showPositions) {}
  // Walks the tree twice: recording the depth of every line, then writing.
  void render(Node *root);
  void visitNode(Node *node) override;

private:
  void drawIndent();
  void printIndented(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void print(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void label(int64_t depth, const char *text);
  void child(Node *node, int64_t depth);
  // A label line at depth + 1 and the part under it at depth + 2.
  void section(int64_t depth, const char *text, Node *part);
  // The same, only when the part is there.
  void optionalSection(int64_t depth, const char *text, Node *part);
  // A numbered label line ("<text> #k") at depth, the part under it at depth + 1.
  void numbered(int64_t depth, const char *text, int k, Node *part);
  const char *typeText(uint32_t mask);

  // The dump of each node kind: one function per tree op, found through a table.
  struct Kinds;
  friend struct Kinds;

  OutputStream *output;
  int64_t depth = 0;
  std::vector<int32_t> lineDepths;
  std::vector<int32_t> siblingCounters;
  bool recording = false;
  uint32_t lineIndex = 0;
  char positionText[32] = {};
  char typeBuffer[1024] = {};
  bool positions;
};

// Writes the tree of a parse, or "(null)" when there is none.
void dump_ast(Node *root, bool showPositions, OutputStream &out);
} // namespace SDCompilation
