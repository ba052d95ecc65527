// The compiler's diagnostics: the one process-wide table of messages (errors, warnings
// and hints by row), the per-line comment store that carries comment switches, and the
// CompilationContext through which every compiler step reports: it formats the message,
// quotes the source lines, applies the switches and sends the report along its routes.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "script/compiler/hostVector.h"

class CompilerArena;
namespace SDCompilation
{
class OutputStream;
class Lexer;

// The compiler's only exception: an error row has been reported; the step ends.
struct CompilerError
{
};
} // namespace SDCompilation

enum DiagnosticSeverity : int32_t
{
  DS_HINT = 0,
  DS_WARNING = 1,
  DS_ERROR = 2,
};

enum DiagnosticLayer : int32_t
{
  DL_LEXER = 0,
  DL_SYNTAX = 1,
  DL_SEMANTIC = 2,
  DL_STATIC_EXPR = 3,
};

struct DiagnosticDescriptor
{
  const char *format;
  DiagnosticSeverity severity;
  DiagnosticLayer layer;
  int32_t id;         // -1 for every error
  const char *textId; // "" for every error
  // Process-wide switch; relaxed: a switch made on one thread is seen by later
  // compilations, with no ordering against anything else.
  std::atomic<bool> disabled{false};
};

inline constexpr int DIAGNOSTIC_ROW_COUNT = 161;
extern DiagnosticDescriptor diagnostic_table[DIAGNOSTIC_ROW_COUNT];

// The rows the lexer, the parser and the code generator raise, by their number in the
// table: the one home of these numbers.
enum DiagnosticRow : int
{
  DR_LITERAL = 0,
  DR_CONSTANT_OVERFLOW = 1,
  DR_CONSTANT_UNDERFLOW = 2,
  DR_EXPONENT_EXPECTED = 3,
  DR_MALFORMED_NUMBER = 4,
  DR_HEX_DIGITS_EXPECTED = 5,
  DR_HEX_TOO_MANY_DIGITS = 6,
  DR_OCTAL_NOT_SUPPORTED = 7,
  DR_CONSTANT_TOO_LONG = 8,
  DR_EMPTY_CONSTANT = 9,
  DR_UNRECOGNISED_ESCAPER = 10,
  DR_NEWLINE_IN_CONSTANT = 11,
  DR_UNFINISHED_STRING = 12,
  DR_HEX_NUMBER_EXPECTED = 13,
  DR_UNEXPECTED_CHAR = 14,
  DR_INVALID_TOKEN = 15,
  DR_LEX_ERROR_PARSING = 16,
  DR_LEX_EXPECTED = 20,
  DR_MISSING_COMMENT_END = 23,
  DR_GLOBAL_NOT_CONST_OR_ENUM = 24,
  DR_END_OF_STMT_EXPECTED = 25,
  DR_EXPECTED_TOKEN = 26,
  DR_INVALID_TYPE_NAME_SUGGEST = 27,
  DR_INVALID_TYPE_NAME = 28,
  DR_UNSUPPORTED_DIRECTIVE = 29,
  DR_EXPECTED_LINENUM = 30,
  DR_EXPECTED_COLNUM = 31,
  DR_TOO_BIG_AST = 32,
  DR_STATIC_TOO_BIG = 33,
  DR_MULTIPLE_DOCSTRINGS = 34,
  DR_ASSIGN_INSIDE_FORBIDDEN = 35,
  DR_BROKEN_SLOT_DECLARATION = 36,
  DR_ROOT_TABLE_FORBIDDEN = 37,
  DR_DELETE_OP_FORBIDDEN = 38,
  DR_COMPILER_INTERNALS_FORBIDDEN = 39,
  DR_UNINITIALIZED_BINDING = 40,
  DR_SAME_FOREACH_KV_NAMES = 41,
  DR_SCALAR_EXPECTED = 42,
  DR_VARGS_AND_DEFAULT_PARAMS = 43,
  DR_NOT_IN_LOOP = 44,
  DR_ASSIGN_TO_EXPR = 45,
  DR_ASSIGN_TO_BINDING = 47,
  DR_NEWSLOT_LOCAL = 48,
  DR_INVALID_ENUM = 51,
  DR_UNKNOWN_VARIABLE = 52,
  DR_CANNOT_EVAL_UNARY = 53,
  DR_DUPLICATE_KEY = 54,
  DR_DUPLICATE_ATTRIBUTE = 55,
  DR_CANT_DELETE = 57,
  DR_CONFLICTS = 58,
  DR_INC_NOT_ASSIGNABLE = 59,
  DR_TYPE_DIFFERS = 60,
  DR_SPACE_SEP_FIELD_NAME = 61,
  DR_TOO_MANY = 62,
  DR_NOT_ALLOWED = 63,
  DR_NOT_CONSTANT = 64,
  DR_SLOT_NOT_FOUND = 65,
  DR_FIELD_NOT_FOUND = 66,
  DR_PAREN_IS_FUNCTION_CALL = 67,
  DR_STMT_SAME_LINE = 68,
  DR_SUSPICIOUS_FMT = 116,
  DR_EGYPT_BRACES = 117,
  DR_SUSPICIOUS_BRACKET = 120,
  DR_MIXED_SEPARATORS = 121,
  DR_NOT_UNARY_OP = 124,
  DR_SPACE_AT_EOL = 127,
  DR_NOT_A_CONST = 159,
  DR_STATIC_TOO_SIMPLE = 160,
};

// One comment, or one line's part of a block comment over several lines.
struct CommentRecord
{
  int32_t kind;   // 1 line comment, 2 block comment on one line, 3 a line of a longer block comment
  int32_t length; // bytes of text
  char *text;     // zero-terminated copy, owned by the store
  int64_t part;   // 0 for kinds 1 and 2; for kind 3 the 1-based line within the comment
  int64_t beginColumn;
  int64_t endColumn;
};

using CommentList = HostVector<CommentRecord>;

// The comments of one source, one list per source line (index k-1 holds line k).
class SourceComments
{
public:
  explicit SourceComments(CompileHost *host);
  ~SourceComments();
  SourceComments(const SourceComments &) = delete;
  SourceComments &operator=(const SourceComments &) = delete;

  // Opens the list of the next physical line.
  void addLine();
  // Appends to the list of the last line opened (the physical line being read).
  void addComment(int32_t kind, const char *text, int32_t length, int64_t part, int64_t beginColumn, int64_t endColumn);

  uint32_t lineCount() const { return lines.size(); }
  // The list of 1-based line k, or the always-empty list.
  const CommentList &lineComments(int line) const;
  const CommentList &emptyList() const { return *empty; }

private:
  CompileHost *host;
  HostVector<CommentList *> lines;
  CommentList *empty;
};

class CompilationContext
{
public:
  CompilationContext(CompileHost *host, CompilerArena *arena, const char *sourceName, const char *source, size_t length,
                     SourceComments *comments, bool raiseError);
  ~CompilationContext();
  CompilationContext(const CompilationContext &) = delete;
  CompilationContext &operator=(const CompilationContext &) = delete;

  // Reports a row at a position; an error row throws SDCompilation::CompilerError.
  void reportDiagnostic(int row, int line, int column, int width, ...);
  void vreportDiagnostic(int row, int line, int column, int width, va_list args);
  // Appends "ERROR: ", the id part of warnings and hints, and the formatted row.
  void formatDiagnostic(int row, std::string &out, va_list args);
  bool isDisabled(int row, int line);
  bool isRequireCheckSkipped(int line);
  // The first byte of 1-based line k in the source, or null.
  const char *getLine(int line);
  bool isLineBlank(const char *p) const;

  CompileHost *host() const { return vmHost; }
  CompilerArena *arena() const { return stepArena; }
  const char *sourceName() const { return name; }
  SourceComments *comments() const { return commentStore; }
  // The lexer reading this source: comment switches later on the line being read
  // already apply to reports about its tokens.
  void setLexer(const SDCompilation::Lexer *l) { lexer = l; }

  // Process-wide switches of the table.
  static bool switchDiagnosticState(const char *textId, bool enable);
  static bool switchDiagnosticStateById(int id, bool enable);
  static void switchSyntaxWarningsState(bool enable);
  static void printDiagnosticsInfo(SDCompilation::OutputStream &out);

private:
  void buildLineMap();
  // The lines around a reported position with its marker, as the compile-error handler
  // shows them; false when the position has no line of the text.
  bool buildExcerpt(int line, int column, int width, std::string &excerpt);
  std::string lineText(int line);
  bool anyCommentContains(const CommentList &list, const char *needle) const;

  const char *name;
  CompileHost *vmHost;
  const char *source;
  size_t sourceLength;
  CompilerArena *stepArena;
  bool raiseError;
  HostVector<int32_t> lineStarts;
  SourceComments *commentStore;
  const SDCompilation::Lexer *lexer = nullptr;
  // The comments holding a "-file:" switch on lines before fileSwitchLine: gathered
  // once, so that a report does not scan every comment of the source again. The last
  // line may still grow while the lexer reads it, so it is always looked at afresh.
  std::vector<const char *> fileSwitchComments;
  uint32_t fileSwitchLine = 1;
};
