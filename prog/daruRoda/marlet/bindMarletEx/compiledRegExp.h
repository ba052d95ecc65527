// A regular expression compiled by PCRE in UTF-8 mode: whole-text and partial matching,
// replacement with the library's rewrite rules, and a match iteration that applies the same
// rules to every successive match. The native object behind the script class "regexp2".
#pragma once

#include <pcre.h>
#include <pcrecpp.h>

#include <stdint.h>

#include <memory>
#include <string>

// The state of one iteration over a text (CompiledRegExp::beginMatches / nextMatch).
struct MatchCursor
{
  // The subject, borrowed; null when there is nothing to iterate (no text, or a text that is
  // not valid UTF-8, which matches nothing).
  const char *text = nullptr;
  // The subject's byte length, measured once: re-measuring it per step would make an
  // iteration quadratic in the text.
  int32_t length = 0;
  // Byte offset where the next search starts.
  int32_t position = 0;
  // The previous match was empty: the next one must be non-empty and start at position.
  bool lastMatchEmpty = false;
};

class CompiledRegExp
{
public:
  // Bounds on one library match call. Debian's PCRE recurses on the machine stack, so an
  // unbounded recursion on a long subject overflows it; a call that reaches either bound
  // counts as no match.
  static constexpr int kMatchLimit = 1000000;
  static constexpr int kMatchLimitRecursion = 5000;
  // The iteration's match vector: ten start/end pairs (the whole match and groups 1 to 9,
  // every group a rewrite can name) and the third the library uses as work space.
  static constexpr int kMatchVectorSize = 30;
  static constexpr int kMatchVectorPairs = kMatchVectorSize / 3;
  // The stack of the machine-code programs, one per thread (a call never runs inside
  // another): reserved up to the maximum, used as it grows. A call that needs more falls
  // back to the interpreter and its recursion limit.
  static constexpr int kJitStackStart = 32 * 1024;
  static constexpr int kJitStackMax = 512 * 1024;

  // Compiles the pattern (null: the empty pattern). A pattern that does not compile still
  // makes an object; it matches nothing.
  explicit CompiledRegExp(const char *pattern = nullptr);
  // Compiles the same pattern again and copies the result buffer.
  CompiledRegExp(const CompiledRegExp &other);
  CompiledRegExp &operator=(const CompiledRegExp &) = delete;

  // The whole text matches; false for a null text or one that is not valid UTF-8.
  bool fullMatch(const char *text) const;
  // The pattern matches somewhere in the text.
  bool partialMatch(const char *text) const;
  // The same on a buffer whose byte length the caller knows (a script string's): the text is
  // what a zero-terminated reading sees, up to the first NUL byte within length, measured in
  // the same pass as the UTF-8 check.
  bool fullMatch(const char *text, size_t length) const;
  bool partialMatch(const char *text, size_t length) const;

  // The text with every match replaced by the rewrite, in the result buffer.
  const char *replaceAll(const char *rewrite, const char *text);
  // The text with its first match replaced, in the result buffer.
  const char *replaceFirst(const char *rewrite, const char *text);
  // The rewrite applied to the first match (empty when nothing matches), in the result buffer.
  const char *extract(const char *rewrite, const char *text);

  // Starts an iteration over a zero-terminated text the caller keeps alive.
  void beginMatches(MatchCursor &cursor, const char *text) const;
  // The rewrite applied to the next match, in the result buffer; null at the end.
  const char *nextMatch(MatchCursor &cursor, const char *rewrite);

  const char *getPattern() const { return patternText.c_str(); }
  bool isCompiled() const { return program != nullptr; }
  // The library's compile error, empty when the pattern compiled.
  const std::string &getCompileError() const { return compileError; }
  // Whether unanchored match calls run the machine-code program.
  bool isJitCompiled() const { return jitProgram != nullptr; }

private:
  void compile();
  // Whether the text can be handed to the library: not null, valid UTF-8, and short enough
  // for its int offsets. The programs are compiled without the library's own UTF-8 check of
  // the subject, which it would otherwise repeat over the whole text at every call.
  static bool isMatchableText(const char *text, size_t length);
  // The length form's check: the part before the first NUL (within length) goes to
  // textLength; true when that part is not null, valid UTF-8 and short enough.
  static bool matchableLength(const char *text, size_t length, int &textLength);
  // One match call of the iteration's program from start; false at no match, at a library
  // error (a limit reached included) and at a match that would not let an iteration advance.
  bool findMatch(const char *text, int length, int start, int options, int *vec, int &pairs) const;
  // The library's match call with the limits: the machine-code program for an unanchored
  // call when there is one, the interpreter otherwise. Where both finish they agree; the
  // machine code also finishes calls on which the interpreter reaches its recursion limit
  // (it keeps no machine-stack frame per step), and when it stops at one of its own bounds
  // (its stack, its way of counting the match limit) the interpreter runs the call again and
  // its answer stands, a limit counting as no match. Either way a text gets one answer.
  int execute(const char *text, int length, int start, int options, int *vec) const;
  // Makes jitProgram; leaves it null when the library cannot translate the program.
  void compileJit();
  // Replaces the matches in the result buffer. The library's global replace is not used: after
  // an empty match it steps one byte, splitting a multi-byte character (and then matches from
  // inside it), and it aborts on a \K match that ends before it starts. This is its loop
  // with whole-character steps and findMatch's guard.
  void replaceMatches(const char *rewrite, bool all);

  struct ProgramFree
  {
    void operator()(pcre *p) const { pcre_free(p); }
  };
  struct StudyFree
  {
    void operator()(pcre_extra *e) const { pcre_free_study(e); }
  };

  std::string patternText;
  // Full match; null when the pattern did not compile.
  std::unique_ptr<pcrecpp::RE> compiled;
  // The same pattern for partial matches and the iteration's single match calls, which need
  // the program itself.
  std::unique_ptr<pcre, ProgramFree> program;
  pcre_extra limits{};
  // The machine-code program with the same limits, made with the program (so a text gets
  // the same answer on every call); null when the library cannot make one.
  std::unique_ptr<pcre_extra, StudyFree> jitProgram;
  std::string compileError;
  std::string resultBuffer;
};
