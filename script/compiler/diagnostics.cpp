/*
 * Turns a row number, a source position and printf-style arguments into a message and decides who
 * hears it. A report looks up its row in a table shared by the whole process, checks the switches
 * that can silence a warning, formats the text and passes it to the host's callback and handler;
 * an error then throws CompilerError. The switches are flags in the table and marks in source
 * comments, which SourceComments stores line by line. Quoted source lines come from a line map
 * built when first needed.
 */
#include "script/compiler/diagnostics.h"

#include <stdio.h>
#include <string.h>

#include "script/compiler/compilerStreams.h"
#include "script/compiler/lexer.h"

DiagnosticDescriptor diagnostic_table[DIAGNOSTIC_ROW_COUNT] = {
    {"%s", DS_ERROR, DL_LEXER, -1, ""},                                                                           // 0
    {"%s constant overflow", DS_ERROR, DL_LEXER, -1, ""},                                                         // 1
    {"%s constant underflow", DS_ERROR, DL_LEXER, -1, ""},                                                        // 2
    {"exponent expected", DS_ERROR, DL_LEXER, -1, ""},                                                            // 3
    {"malformed number", DS_ERROR, DL_LEXER, -1, ""},                                                             // 4
    {"expected hex digits after '0x'", DS_ERROR, DL_LEXER, -1, ""},                                               // 5
    {"too many digits for an Hex number", DS_ERROR, DL_LEXER, -1, ""},                                            // 6
    {"leading 0 is not allowed, octal numbers are not supported", DS_ERROR, DL_LEXER, -1, ""},                    // 7
    {"constant too long", DS_ERROR, DL_LEXER, -1, ""},                                                            // 8
    {"empty constant", DS_ERROR, DL_LEXER, -1, ""},                                                               // 9
    {"unrecognised escaper char", DS_ERROR, DL_LEXER, -1, ""},                                                    // 10
    {"newline in a constant", DS_ERROR, DL_LEXER, -1, ""},                                                        // 11
    {"unfinished string", DS_ERROR, DL_LEXER, -1, ""},                                                            // 12
    {"hexadecimal number expected", DS_ERROR, DL_LEXER, -1, ""},                                                  // 13
    {"unexpected character '%s'", DS_ERROR, DL_LEXER, -1, ""},                                                    // 14
    {"invalid token '%s'", DS_ERROR, DL_LEXER, -1, ""},                                                           // 15
    {"error parsing %s", DS_ERROR, DL_LEXER, -1, ""},                                                             // 16
    {"in brace order", DS_ERROR, DL_LEXER, -1, ""},                                                               // 17
    {"no params collected for string interpolation", DS_ERROR, DL_LEXER, -1, ""},                                 // 18
    {"comments inside interpolated string are not supported", DS_ERROR, DL_LEXER, -1, ""},                        // 19
    {"expected %s", DS_ERROR, DL_LEXER, -1, ""},                                                                  // 20
    {"recursion in reader macro", DS_ERROR, DL_LEXER, -1, ""},                                                    // 21
    {"Invalid character", DS_ERROR, DL_LEXER, -1, ""},                                                            // 22
    {"missing \"*/\" in comment", DS_ERROR, DL_LEXER, -1, ""},                                                    // 23
    {"global can be applied to const and enum only", DS_ERROR, DL_SYNTAX, -1, ""},                                // 24
    {"end of statement expected (; or lf)", DS_ERROR, DL_SYNTAX, -1, ""},                                         // 25
    {"expected '%s'", DS_ERROR, DL_SYNTAX, -1, ""},                                                               // 26
    {"Invalid type name '%s', did your mean '%s'?", DS_ERROR, DL_SYNTAX, -1, ""},                                 // 27
    {"Invalid type name '%s'", DS_ERROR, DL_SYNTAX, -1, ""},                                                      // 28
    {"unsupported directive '%s'", DS_ERROR, DL_SYNTAX, -1, ""},                                                  // 29
    {"expected line number after #pos:", DS_ERROR, DL_SYNTAX, -1, ""},                                            // 30
    {"expected column number after #pos:<line>:", DS_ERROR, DL_SYNTAX, -1, ""},                                   // 31
    {"AST too big. Consider simplifying it", DS_ERROR, DL_SYNTAX, -1, ""},                                        // 32
    {"static expression is too big", DS_ERROR, DL_SYNTAX, -1, ""},                                                // 33
    {"multiple docstrings in a single block", DS_ERROR, DL_SYNTAX, -1, ""},                                       // 34
    {"'=' inside '%s' is forbidden", DS_ERROR, DL_SYNTAX, -1, ""},                                                // 35
    {"cannot break deref/or comma needed after [exp]=exp slot declaration", DS_ERROR, DL_SYNTAX, -1, ""},         // 36
    {"Access to root table is forbidden", DS_ERROR, DL_SYNTAX, -1, ""},                                           // 37
    {"Usage of 'delete' operator is forbidden. Use 'o.rawdelete(\"key\")' instead", DS_ERROR, DL_SYNTAX, -1, ""}, // 38
    {"Access to compiler internals is forbidden", DS_ERROR, DL_SYNTAX, -1, ""},                                   // 39
    {"Binding '%s' must be initialized", DS_ERROR, DL_SEMANTIC, -1, ""},                                          // 40
    {"foreach() key and value names are the same: '%s'", DS_ERROR, DL_SEMANTIC, -1, ""},                          // 41
    {"scalar expected : %s", DS_ERROR, DL_SYNTAX, -1, ""},                                                        // 42
    {"function with default parameters cannot have variable number of parameters", DS_ERROR, DL_SYNTAX, -1, ""},  // 43
    {"'%s' has to be in a loop block", DS_ERROR, DL_SEMANTIC, -1, ""},                                            // 44
    {"can't assign to expression", DS_ERROR, DL_SEMANTIC, -1, ""},                                                // 45
    {"'base' cannot be modified", DS_ERROR, DL_SEMANTIC, -1, ""},                                                 // 46
    {"can't assign to binding '%s' (probably declaring using 'local' was intended, but 'let' was used)", DS_ERROR, DL_SEMANTIC,
     -1, ""},                                                                                                             // 47
    {"can't 'create' a local slot", DS_ERROR, DL_SEMANTIC, -1, ""},                                                       // 48
    {"can't '++' or '--' %s", DS_ERROR, DL_SEMANTIC, -1, ""},                                                             // 49
    {"Variable name %s conflicts with function name", DS_ERROR, DL_SEMANTIC, -1, ""},                                     // 50
    {"invalid enum [no '%s' field in '%s']", DS_ERROR, DL_SEMANTIC, -1, ""},                                              // 51
    {"Unknown variable [%s]", DS_ERROR, DL_SEMANTIC, -1, ""},                                                             // 52
    {"cannot evaluate unary-op", DS_ERROR, DL_SEMANTIC, -1, ""},                                                          // 53
    {"duplicate key '%s'", DS_ERROR, DL_SEMANTIC, -1, ""},                                                                // 54
    {"duplicate attribute '%s'", DS_ERROR, DL_SEMANTIC, -1, ""},                                                          // 55
    {"Invalid slot initializer '%s' - no such variable/constant or incorrect expression", DS_ERROR, DL_SEMANTIC, -1, ""}, // 56
    {"can't delete %s", DS_ERROR, DL_SEMANTIC, -1, ""},                                                                   // 57
    {"%s name '%s' conflicts with %s", DS_ERROR, DL_SEMANTIC, -1, ""},                                                    // 58
    {"argument of inc/dec operation is not assignable", DS_ERROR, DL_SEMANTIC, -1, ""},                                   // 59
    {"%s type differs from the declared type", DS_ERROR, DL_SEMANTIC, -1, ""},                                            // 60
    {"Separate access operator '%s' with it's following name is forbidden", DS_ERROR, DL_SEMANTIC, -1, ""},               // 61
    {"internal compiler error: too many %s", DS_ERROR, DL_SEMANTIC, -1, ""},                                              // 62
    {"%s is not allowed in constant", DS_ERROR, DL_SEMANTIC, -1, ""},                                                     // 63
    {"Identifier '%s' is not a compile-time constant", DS_ERROR, DL_SEMANTIC, -1, ""},                                    // 64
    {"%s slot %s not found in constant object", DS_ERROR, DL_SEMANTIC, -1, ""},                                           // 65
    {"Field '%s' not found in constant object", DS_ERROR, DL_SEMANTIC, -1, ""},                                           // 66
    {"'(' on a new line parsed as function call.", DS_WARNING, DL_SYNTAX, 190, "paren-is-function-call"},                 // 67
    {"Next statement on the same line after '%s' statement.", DS_WARNING, DL_SYNTAX, 192, "statement-on-same-line"},      // 68
    {"%s with potentially nullable expression.", DS_WARNING, DL_SEMANTIC, 200, "potentially-nulled-ops"},                 // 69
    {"Priority of the '&&' operator is higher than that of the '||' operator. Perhaps parentheses are missing?", DS_WARNING,
     DL_SEMANTIC, 202, "and-or-paren"}, // 70
    {"Result of bitwise operation used in boolean expression. Perhaps parentheses are missing?", DS_WARNING, DL_SEMANTIC, 203,
     "bitwise-bool-paren"}, // 71
    {"The '&' or '|' operator is applied to boolean type. You've probably forgotten to include parentheses or intended to use "
     "the '&&' or '||' operator.",
     DS_WARNING, DL_SEMANTIC, 204, "bitwise-apply-to-bool"},                                                            // 72
    {"Unreachable code after '%s'.", DS_WARNING, DL_SEMANTIC, 205, "unreachable-code"},                                 // 73
    {"Variable is assigned twice successively.", DS_WARNING, DL_SEMANTIC, 206, "assigned-twice"},                       // 74
    {"Assignment to potentially nullable expression.", DS_WARNING, DL_SEMANTIC, 208, "potentially-nulled-assign"},      // 75
    {"The variable is assigned to itself.", DS_WARNING, DL_SEMANTIC, 209, "assigned-to-itself"},                        // 76
    {"Potentially nullable expression used as array index.", DS_WARNING, DL_SEMANTIC, 210, "potentially-nulled-index"}, // 77
    {"Duplicate case value.", DS_WARNING, DL_SEMANTIC, 211, "duplicate-case"},                                          // 78
    {"Detected pattern 'if (A) {...} else if (A) {...}'. Branch unreachable.", DS_WARNING, DL_SEMANTIC, 212,
     "duplicate-if-expression"},                                                                                             // 79
    {"then' statement is equivalent to 'else' statement.", DS_WARNING, DL_SEMANTIC, 213, "then-and-else-equals"},            // 80
    {"Both branches of operator '<> ? <> : <>' are equivalent.", DS_WARNING, DL_SEMANTIC, 214, "operator-returns-same-val"}, // 81
    {"The '?:' operator has lower priority than the '%s' operator. Perhaps the '?:' operator works in a different way than it "
     "was expected.",
     DS_WARNING, DL_SEMANTIC, 215, "ternary-priority"},                                                                    // 82
    {"Left and right operands of '%s' operator are the same.", DS_WARNING, DL_SEMANTIC, 216, "same-operands"},             // 83
    {"Unconditional '%s' inside a loop.", DS_WARNING, DL_SEMANTIC, 217, "unconditional-terminated-loop"},                  // 84
    {"'foreach' on potentially nullable expression.", DS_WARNING, DL_SEMANTIC, 220, "potentially-nulled-container"},       // 85
    {"Result of operation is not used.", DS_WARNING, DL_SEMANTIC, 221, "result-not-utilized"},                             // 86
    {"Boolean used as array index.", DS_WARNING, DL_SEMANTIC, 222, "bool-as-index"},                                       // 87
    {"Comparison with boolean.", DS_WARNING, DL_SEMANTIC, 223, "compared-with-bool"},                                      // 88
    {"'%s' operator has an empty body.", DS_WARNING, DL_SEMANTIC, 224, "empty-body"},                                      // 89
    {"Not all control paths return a value.", DS_WARNING, DL_SEMANTIC, 225, "all-paths-return-value"},                     // 90
    {"Function can return different types.", DS_WARNING, DL_SEMANTIC, 226, "return-different-types"},                      // 91
    {"%s '%s' hides %s with the same name.", DS_WARNING, DL_SEMANTIC, 227, "ident-hides-ident"},                           // 92
    {"%s '%s' was declared but never used.", DS_WARNING, DL_SEMANTIC, 228, "declared-never-used"},                         // 93
    {"Duplicate expression found inside the sequence of operations.", DS_WARNING, DL_SEMANTIC, 229, "copy-of-expression"}, // 94
    {"Imported field '%s' was never used.", DS_WARNING, DL_SEMANTIC, 230, "imported-never-used"},                          // 95
    {"Format string: arguments count mismatch.", DS_WARNING, DL_SEMANTIC, 231, "format-arguments-count"},                  // 96
    {"Expression is always '%s'.", DS_WARNING, DL_SEMANTIC, 232, "always-true-or-false"},                                  // 97
    {"Constant in a boolean expression.", DS_WARNING, DL_SEMANTIC, 233, "const-in-bool-expr"},                             // 98
    {"Integer division by zero.", DS_WARNING, DL_SEMANTIC, 234, "div-by-zero"},                                            // 99
    {"Result of division will be integer.", DS_WARNING, DL_SEMANTIC, 235, "round-to-int"},                                 // 100
    {"Shift operator has lower priority. Perhaps parentheses are missing?", DS_WARNING, DL_SEMANTIC, 236,
     "shift-priority"}, // 101
    {"Function name '%s' implies a return value, but its result is never used.", DS_WARNING, DL_SEMANTIC, 238,
     "named-like-should-return"}, // 102
    {"Function name '%s' implies a return boolean type but not all control paths returns boolean.", DS_WARNING, DL_SEMANTIC, 239,
     "named-like-return-bool"}, // 103
    {"The '?\?' operator has a lower priority than the '%s' operator (a?\?b > c == a?\?(b > c)). Perhaps the '?\?' operator "
     "works in a different way than it was expected.",
     DS_WARNING, DL_SEMANTIC, 240, "null-coalescing-priority"},                                                             // 104
    {"Module '%s' has been required already.", DS_WARNING, DL_SEMANTIC, 241, "already-required"},                           // 105
    {"Access 'this.%s' from %s function.", DS_WARNING, DL_SEMANTIC, 244, "used-from-static"},                               // 106
    {"'%s' can be null, but is used as a %s without checking.", DS_WARNING, DL_SEMANTIC, 248, "access-potentially-nulled"}, // 107
    {"Comparison with a %s.", DS_WARNING, DL_SEMANTIC, 250, "cmp-with-container"},                                          // 108
    {"Boolean passed to '%s' operator.", DS_WARNING, DL_SEMANTIC, 254, "bool-passed-to-strange"},                           // 109
    {"Duplicate function body. Consider functions '%s' and '%s'.", DS_WARNING, DL_SEMANTIC, 255, "duplicate-function"},     // 110
    {"Key and function name are not the same ('%s' and '%s').", DS_WARNING, DL_SEMANTIC, 256, "key-and-function-name"},     // 111
    {"Duplicate of the assigned expression.", DS_WARNING, DL_SEMANTIC, 257, "duplicate-assigned-expr"},                     // 112
    {"Function bodies are very similar. Consider functions '%s' and '%s'.", DS_WARNING, DL_SEMANTIC, 258,
     "similar-function"}, // 113
    {"Assigned expression is very similar to one of the previous ones.", DS_WARNING, DL_SEMANTIC, 259,
     "similar-assigned-expr"}, // 114
    {"Function '%s' has name like it should return a value, but not all control paths returns a value.", DS_WARNING, DL_SEMANTIC,
     260, "named-like-must-return-result"},                                                             // 115
    {"Suspicious code formatting.", DS_WARNING, DL_SYNTAX, 262, "suspicious-formatting"},               // 116
    {"Indentation style: 'egyptian braces' required.", DS_WARNING, DL_SYNTAX, 263, "egyptian-braces"},  // 117
    {"Usage of '+' for string concatenation.", DS_WARNING, DL_SEMANTIC, 264, "plus-string"},            // 118
    {"'while' after the statement list (forgot 'do' ?)", DS_WARNING, DL_SEMANTIC, 266, "forgotten-do"}, // 119
    {"'%s' will be parsed as '%s' (forgot ',' ?)", DS_WARNING, DL_SYNTAX, 267, "suspicious-bracket"},   // 120
    {"Mixed spaces and commas to separate %s.", DS_WARNING, DL_SYNTAX, 269, "mixed-separators"},        // 121
    {"It is better to use 'append(A, B, ...)' instead of 'extend([A, B, ...])'.", DS_HINT, DL_SEMANTIC, 270,
     "extent-to-append"},                                                                                  // 122
    {"'{}' found inside string (forgot 'subst' or '$' ?).", DS_WARNING, DL_SEMANTIC, 271, "forgot-subst"}, // 123
    {"This '%s' is not unary operator. Please use ' ' after it or ',' before it for better understandability.", DS_WARNING,
     DL_SYNTAX, 272, "not-unary-op"},                                                                                   // 124
    {"Iterator '%s' is trying to be captured in closure.", DS_WARNING, DL_SEMANTIC, 274, "iterator-in-lambda"},         // 125
    {"A 'break' statement is probably missing in a 'switch' statement.", DS_WARNING, DL_SEMANTIC, 275, "missed-break"}, // 126
    {"Whitespace at the end of line.", DS_WARNING, DL_LEXER, 277, "space-at-eol"},                                      // 127
    {"It is forbidden to call '%s' function.", DS_WARNING, DL_SEMANTIC, 278, "forbidden-function"},                     // 128
    {"The variable used in for-loop does not match the initialized one.", DS_WARNING, DL_SEMANTIC, 279,
     "mismatch-loop-variable"}, // 129
    {"Access to the parent directory is forbidden in this function.", DS_WARNING, DL_SEMANTIC, 280,
     "forbidden-parent-dir"}, // 130
    {"Function '%s' modifies object. You probably didn't want to modify the object here.", DS_WARNING, DL_SEMANTIC, 281,
     "unwanted-modification"},                                                                                       // 131
    {"The expression to the right of the '?\?' is null.", DS_WARNING, DL_SEMANTIC, 283, "useless-null-coalescing"},  // 132
    {"Expression can be simplified.", DS_WARNING, DL_SEMANTIC, 284, "can-be-simplified"},                            // 133
    {"The expression to the left of the '%s' cannot be null.", DS_WARNING, DL_SEMANTIC, 285, "expr-cannot-be-null"}, // 134
    {"Declaration used in arith expression as operand.", DS_WARNING, DL_SEMANTIC, 286, "decl-in-expression"},        // 135
    {"It looks like the range boundaries are not checked correctly. Pay attention to checking with minimum and maximum index.",
     DS_WARNING, DL_SEMANTIC, 287, "range-check"}, // 136
    {"Function '%s' (%d..%d parameters) is called with the wrong number of arguments (%d).", DS_WARNING, DL_SEMANTIC, 288,
     "param-count"},                                                                                               // 137
    {"The function parameter '%s' seems to be in the wrong position.", DS_WARNING, DL_SEMANTIC, 289, "param-pos"}, // 138
    {"The name of %s '%s' is invalid. The identifier is marked as an unused with a prefix underscore, but it is used.",
     DS_WARNING, DL_SEMANTIC, 291, "invalid-underscore"},                                                       // 139
    {"The container was modified within the loop.", DS_WARNING, DL_SEMANTIC, 292, "modified-container"},        // 140
    {"Duplicate id '%s' passed to 'persist'.", DS_WARNING, DL_SEMANTIC, 293, "duplicate-persist-id"},           // 141
    {"Undefined global identifier '%s'.", DS_WARNING, DL_SEMANTIC, 295, "undefined-global"},                    // 142
    {"Function '%s' must be called from the root scope.", DS_WARNING, DL_SEMANTIC, 297, "call-from-root"},      // 143
    {"Re-assign variable without usage of previous assign.", DS_WARNING, DL_SEMANTIC, 301, "re-assign-no-use"}, // 144
    {"Not all paths initialize variable %s, it could potentially contain garbage.", DS_WARNING, DL_SEMANTIC, 302,
     "possible-garbage"},                                                                         // 145
    {"Usage of uninitialized variable.", DS_WARNING, DL_SEMANTIC, 303, "uninitialized-variable"}, // 146
    {"Integer Overflow.", DS_WARNING, DL_SEMANTIC, 304, "integer-overflow"},                      // 147
    {"Relative comparison non-boolean with boolean. It is potential runtime error", DS_WARNING, DL_SEMANTIC, 305,
     "relative-bool-cmp"},                                                                                             // 148
    {"Suspicious expression, probably parens are missed.", DS_WARNING, DL_SEMANTIC, 306, "eq-paren-miss"},             // 149
    {"Redefinition of existed global name '%s'.", DS_WARNING, DL_SEMANTIC, 307, "global-id-redef"},                    // 150
    {"Function '%s' requires lambda which returns boolean.", DS_WARNING, DL_SEMANTIC, 308, "bool-lambda-required"},    // 151
    {"No value for '%s' in destructured declaration.", DS_WARNING, DL_SEMANTIC, 309, "missing-destructured-value"},    // 152
    {"Destructured type mismatch, right side is %s.", DS_WARNING, DL_SEMANTIC, 310, "destructured-type"},              // 153
    {"Wrong type: expected %s, got %s.", DS_WARNING, DL_SEMANTIC, 311, "wrong-type"},                                  // 154
    {"No field '%s' in %s.", DS_WARNING, DL_SEMANTIC, 312, "missing-field"},                                           // 155
    {"Module '%s' not found, or it returns null.", DS_HINT, DL_SEMANTIC, 313, "missing-module"},                       // 156
    {"You can find %s here.", DS_HINT, DL_SEMANTIC, 314, "see-other"},                                                 // 157
    {"Invalid indentation. Pay attention to lines %s and %s.", DS_WARNING, DL_SYNTAX, 315, "invalid-indentation"},     // 158
    {"Expression in 'static' context must be a constant expression.", DS_WARNING, DL_STATIC_EXPR, 316, "not-a-const"}, // 159
    {"'static' is too simple.", DS_WARNING, DL_STATIC_EXPR, 317, "static-too-simple"},                                 // 160
};

namespace
{
// Indexed by the severity value, as are the letters below, so both must follow the order of the
// enum: hint, warning, error.
const char *const SEVERITY_NAMES[] = {"HINT", "WARNING", "ERROR"};
const char SEVERITY_LETTERS[] = "hwe";
// Each piece of a message is formatted into a buffer of this size (cut at 2047 bytes).
constexpr size_t MESSAGE_PIECE = 2048;

// The attribute lets GCC and Clang check the arguments against the format, which is parameter 2
// with its arguments from parameter 3.
void append_formatted(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_formatted(std::string &out, const char *format, ...)
{
  char buf[MESSAGE_PIECE];
  va_list args;
  va_start(args, format);
  // Longer text is cut and still terminated, so buf can be appended as a string.
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  out += buf;
}

// Takes arguments already started by a caller. They are used up here, so the caller must not
// format them a second time.
void append_vformatted(std::string &out, const char *format, va_list args)
{
  char buf[MESSAGE_PIECE];
  vsnprintf(buf, sizeof(buf), format, args);
  out += buf;
}
} // namespace

// The empty list is allocated at once so that lineComments has something to return by reference
// even for a line that does not exist.
SourceComments::SourceComments(CompileHost *h) : host(h), lines(h)
{
  // Storage comes from the host, so the list is built with placement new and has to be destroyed
  // by hand.
  empty = new (host->heapAlloc(sizeof(CommentList))) CommentList(host);
}

// Frees the comment texts first, then each list, then the shared empty one. Text pointers handed
// out earlier, such as those a CompilationContext keeps for file-wide switches, end here, so this
// store has to outlive the reports of the contexts that use it.
SourceComments::~SourceComments()
{
  for (CommentList *list : lines)
  {
    // The host is told the size of each block, so this must equal the size asked for in
    // addComment: the length plus one for the terminator.
    for (CommentRecord &r : *list)
      host->heapFree(r.text, size_t(r.length) + 1);
    list->~CommentList();
    host->heapFree(list, sizeof(CommentList));
  }
  lines.clear();
  empty->~CommentList();
  host->heapFree(empty, sizeof(CommentList));
}

void SourceComments::addLine()
{
  CommentList *list = new (host->heapAlloc(sizeof(CommentList))) CommentList(host);
  lines.push_back(list);
}

// Files a copy of the text under the line opened last. Comments must therefore arrive in source
// order, before addLine opens the next line.
void SourceComments::addComment(int32_t kind, const char *text, int32_t length, int64_t part, int64_t beginColumn,
                                int64_t endColumn)
{
  if (lines.empty())
    addLine();
  char *copy = static_cast<char *>(host->heapAlloc(size_t(length) + 1));
  if (length)
    memcpy(copy, text, size_t(length));
  // Later searches use strstr, which needs the terminator.
  copy[length] = 0;
  lines.back()->push_back(CommentRecord{kind, length, copy, part, beginColumn, endColumn});
}

const CommentList &SourceComments::lineComments(int line) const
{
  if (line >= 1 && uint32_t(line) <= lines.size())
    return *lines[uint32_t(line - 1)];
  return *empty;
}

// The source text is kept as a pointer, so it has to stay in memory as long as the context quotes
// lines. A null comments pointer is allowed and means that no comment can silence a warning. The
// raise flag decides only whether the compile-error handler is called; errors throw either way.
CompilationContext::CompilationContext(CompileHost *host, CompilerArena *arena, const char *sourceName, const char *src,
                                       size_t length, SourceComments *comments, bool raise)
    : name(sourceName ? sourceName : ""), vmHost(host), source(src), sourceLength(length), stepArena(arena), raiseError(raise),
      lineStarts(host), commentStore(comments)
{
}

CompilationContext::~CompilationContext() = default;

// Records the offset at which each line starts. The scan waits for the first request, since a
// compilation that quotes no lines has no use for the map, and later calls return at once when the
// map has entries.
void CompilationContext::buildLineMap()
{
  if (!lineStarts.empty())
    return;
  char prev = '\n';
  for (size_t i = 0; i < sourceLength; i++)
  {
    if (prev == '\n')
      lineStarts.push_back(int32_t(i));
    prev = source[i];
  }
}

// Gives the start of a line counted from 1, or null when there is no such line. The result points
// into the source and runs on past the end of the line, so readers must stop at the newline or at
// the end of the source themselves.
const char *CompilationContext::getLine(int line)
{
  buildLineMap();
  if (line < 1 || uint32_t(line) > lineStarts.size())
    return nullptr;
  return source + lineStarts[uint32_t(line - 1)];
}

// Tells whether only blanks stand between the pointer and the end of the line, so that empty
// neighbours are left out of an excerpt. Null or a pointer at the end of the source counts as
// blank.
bool CompilationContext::isLineBlank(const char *p) const
{
  if (!p || p >= source + sourceLength)
    return true;
  for (; p < source + sourceLength; p++)
  {
    char c = *p;
    if (c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ')
      continue;
    return c == 0 || c == '\n';
  }
  return true;
}

// The line must exist: the range has to be tested before the call, as buildExcerpt does.
std::string CompilationContext::lineText(int line)
{
  const char *p = getLine(line);
  const char *end = source + sourceLength;
  const char *e = p;
  // Stopping at a carriage return keeps it out of the quoted text when lines end in CR LF.
  while (e < end && *e && *e != '\n' && *e != '\r')
    e++;
  return std::string(p, size_t(e - p));
}

// The needle is found anywhere in the text, so a mark may stand among other words, and one comment
// can carry several marks.
bool CompilationContext::anyCommentContains(const CommentList &list, const char *needle) const
{
  for (const CommentRecord &r : list)
    if (strstr(r.text, needle))
      return true;
  return false;
}

// Decides whether a report is silenced. It asks for the process-wide flag, then for a mark on the
// reported line, then for a file-wide mark. Row 67 is a warning with id 190, so its line is
// searched for -w190 or -paren-is-function-call, and the file for -file:w190 or
// -file:paren-is-function-call.
bool CompilationContext::isDisabled(int row, int line)
{
  const DiagnosticDescriptor &d = diagnostic_table[row];
  // Errors cannot be switched off, because the compiler relies on them to throw.
  if (d.severity == DS_ERROR)
    return false;
  // Relaxed order is enough: the flag stands alone and no other data is published through it.
  if (d.disabled.load(std::memory_order_relaxed))
    return true;
  if (!commentStore)
    return false;
  char byId[64], byText[256];
  char letter = SEVERITY_LETTERS[d.severity];
  snprintf(byId, sizeof(byId), "-%c%d", letter, d.id);
  snprintf(byText, sizeof(byText), "-%s", d.textId);
  const CommentList &onLine = commentStore->lineComments(line);
  if (anyCommentContains(onLine, byId) || anyCommentContains(onLine, byText))
    return true;
  // While the lexer is still on this line, a comment at its end may not have been read and is then
  // not in the store yet. The rest of the line is looked at ahead, so a trailing comment can
  // silence a warning reported from tokens before it.
  if (lexer && line == lexer->currentLine)
  {
    std::string unread;
    lexer->peekLineComments(unread);
    if (unread.find(byId) != std::string::npos || unread.find(byText) != std::string::npos)
      return true;
  }
  // The buffers are reused for the file-wide form. A mark for one line does not match inside a
  // file-wide one, since file: stands between the dash and the name.
  snprintf(byId, sizeof(byId), "-file:%c%d", letter, d.id);
  snprintf(byText, sizeof(byText), "-file:%s", d.textId);
  // Marks are found only among comments stored so far, so a file-wide mark does not silence a
  // warning reported before the mark was read.
  uint32_t lines = commentStore->lineCount();
  for (; fileSwitchLine < lines; fileSwitchLine++)
    for (const CommentRecord &r : commentStore->lineComments(int(fileSwitchLine)))
      if (strstr(r.text, "-file:"))
        fileSwitchComments.push_back(r.text);
  for (const char *text : fileSwitchComments)
    if (strstr(text, byId) || strstr(text, byText))
      return true;
  if (lines >= 1)
  {
    const CommentList &last = commentStore->lineComments(int(lines));
    if (anyCommentContains(last, byId) || anyCommentContains(last, byText))
      return true;
  }
  return false;
}

// Looks for the mark on the given line alone; there is no file-wide form. Without a comment store
// the check is not skipped.
bool CompilationContext::isRequireCheckSkipped(int line)
{
  return commentStore && anyCommentContains(commentStore->lineComments(line), "-skip-require");
}

// Builds the severity, the id part and the text, for example WARNING: w190
// (paren-is-function-call) followed by the row's format filled in. An error has the id -1 and goes
// from ERROR: straight to its text.
void CompilationContext::formatDiagnostic(int row, std::string &out, va_list args)
{
  const DiagnosticDescriptor &d = diagnostic_table[row];
  append_formatted(out, "%s: ", SEVERITY_NAMES[d.severity]);
  if (d.id > 0)
    append_formatted(out, "%c%d (%s) ", SEVERITY_LETTERS[d.severity], d.id, d.textId);
  append_vformatted(out, d.format, args);
}

// Wraps the arguments for vreportDiagnostic, which does the work. For an error row this does not
// return: CompilerError passes through.
void CompilationContext::reportDiagnostic(int row, int line, int column, int width, ...)
{
  va_list args;
  va_start(args, width);
  try
  {
    vreportDiagnostic(row, line, column, width, args);
  }
  catch (...)
  {
    // The va_start above needs its va_end also when the report throws. The bare throw passes on
    // the same exception.
    va_end(args);
    throw;
  }
  va_end(args);
}

// Quotes the line before, the reported line with a marker under it, and the line after, skipping
// neighbours that are blank. Each piece begins with a newline, so the text can follow a message
// directly. Gives false when none of the three lines exists, and then nothing has been appended.
bool CompilationContext::buildExcerpt(int line, int column, int width, std::string &excerpt)
{
  buildLineMap();
  int lines = int(lineStarts.size());
  bool hasPrev = line >= 2 && line - 1 <= lines;
  bool hasCur = line >= 1 && line <= lines;
  bool hasNext = line + 1 >= 1 && line + 1 <= lines;
  if (hasPrev && !isLineBlank(getLine(line - 1)))
  {
    excerpt += '\n';
    excerpt.append(lineText(line - 1));
  }
  if (hasCur)
  {
    std::string text = lineText(line);
    excerpt += '\n';
    excerpt.append(text);
    excerpt += '\n';
    // A marker never reaches past the quoted line: a remapped position ("#pos:") can
    // carry any column, and the marker must not become a giant run of blanks.
    size_t limit = text.size() + 1;
    // The column counts from 0, so column 4 puts four blanks before the caret. A negative column
    // puts the caret at the start of the line.
    size_t spaces = column > 0 ? size_t(column) : 0;
    if (spaces > limit)
      spaces = limit;
    excerpt.append(spaces, ' ');
    excerpt += '^';
    // The caret covers the first character and dashes cover the rest: width 3 gives ^--. For a
    // line of 5 characters both the blanks and the dashes are cut at 6.
    if (column >= 0 && width > 1)
    {
      size_t dashes = size_t(width - 1);
      if (dashes > limit)
        dashes = limit;
      excerpt.append(dashes, '-');
    }
  }
  if (hasNext && !isLineBlank(getLine(line + 1)))
  {
    excerpt += '\n';
    excerpt.append(lineText(line + 1));
  }
  bool anyLine = hasPrev || hasCur || hasNext;
  if (anyLine)
    excerpt += "\n\n";
  return anyLine;
}

// The order of steps matters: silenced reports leave before any text is made, the callback and the
// handler both get the message, and an error throws only after both have returned and the host
// holds the text as its last error. An error goes through even with no listener, because its
// exception is what ends the work in progress.
void CompilationContext::vreportDiagnostic(int row, int line, int column, int width, va_list args)
{
  const DiagnosticDescriptor &d = diagnostic_table[row];
  // A warning nobody listens for changes nothing: the message, the switch comments and the
  // excerpt are not worked out (an analysis can report tens of thousands).
  const bool toCallback = vmHost->hasDiagnosticCallback();
  // The raise flag can hold back the handler, but the callback and the exception do not depend on
  // it.
  const bool toHandler = raiseError && vmHost->hasCompileErrorHandler();
  if (d.severity != DS_ERROR && !toCallback && !toHandler)
    return;
  if (isDisabled(row, line))
    return;
  std::string message;
  // The arguments can be walked only once, so the finished message is kept and given to all
  // receivers.
  formatDiagnostic(row, message, args);
  // The quoted lines go only to the compile-error handler.
  std::string excerpt;
  bool anyLine = false;
  if (toHandler)
    anyLine = buildExcerpt(line, column, width, excerpt);

  if (toCallback)
  {
    CompilerDiagnostic rec{d.id, d.textId, line, column, width, message.c_str(), name, d.severity == DS_ERROR};
    vmHost->diagnosticCallback(rec);
  }
  // The handler gets null in place of an excerpt when no line could be quoted, for example for a
  // position far outside the source.
  if (toHandler)
    vmHost->compileErrorHandler(int(d.severity), message.c_str(), name, line, column, anyLine ? excerpt.c_str() : nullptr);
  if (d.severity == DS_ERROR)
  {
    // Stored before the throw, so that the host already has the text when CompilerError is caught.
    vmHost->setLastError(message.c_str());
    throw SDCompilation::CompilerError();
  }
}

// Changes a warning or hint for the whole process, not just for this context. The result tells
// whether the name was found, not whether a flag changed: an error row is left alone.
bool CompilationContext::switchDiagnosticState(const char *textId, bool enable)
{
  for (DiagnosticDescriptor &d : diagnostic_table)
    if (strcmp(d.textId, textId) == 0)
    {
      if (d.severity != DS_ERROR)
        d.disabled.store(!enable, std::memory_order_relaxed);
      return true;
    }
  return false;
}

// Does the same by number. Errors share the id -1, so a search for -1 stops at the first error
// row, changes nothing and gives true.
bool CompilationContext::switchDiagnosticStateById(int id, bool enable)
{
  for (DiagnosticDescriptor &d : diagnostic_table)
    if (d.id == id)
    {
      if (d.severity != DS_ERROR)
        d.disabled.store(!enable, std::memory_order_relaxed);
      return true;
    }
  return false;
}

// Touches the warnings outside the semantic layer, so lexer warnings such as space-at-eol and the
// two static-expression ones change together with the syntax ones. Hints keep their state.
void CompilationContext::switchSyntaxWarningsState(bool enable)
{
  for (DiagnosticDescriptor &d : diagnostic_table)
    if (d.severity == DS_WARNING && d.layer != DL_SEMANTIC)
      d.disabled.store(!enable, std::memory_order_relaxed);
}

// Lists the rows that can be switched, each with its id and text id, its message pattern and an
// empty line. Errors are left out because they cannot be disabled.
void CompilationContext::printDiagnosticsInfo(SDCompilation::OutputStream &out)
{
  for (const DiagnosticDescriptor &d : diagnostic_table)
  {
    if (d.severity == DS_ERROR)
      continue;
    char head[300];
    snprintf(head, sizeof(head), "w%d (%s)\n", d.id, d.textId);
    out.writeString(head);
    // The format with every conversion shown as "***".
    std::string shown;
    // Copies the format and replaces each conversion, so (%d..%d parameters) becomes (***..***
    // parameters).
    for (const char *p = d.format; *p; p++)
    {
      if (*p != '%')
      {
        shown += *p;
        continue;
      }
      // A doubled percent sign stands for a literal one; the extra step skips its second
      // character.
      if (p[1] == '%')
      {
        shown += '%';
        p++;
        continue;
      }
      p++;
      // Skips flags, width and length up to the letter that ends the conversion, so %s and a
      // longer form such as %5d both become one ***.
      while (*p && !strchr("diouxXeEfgGcsp", *p))
        p++;
      shown += "***";
      // A format that ends inside a conversion leaves p on the terminator, and the loop's own step
      // would carry it past the end.
      if (!*p)
        break;
    }
    out.writeString(shown.c_str());
    out.writeString("\n\n");
  }
}
