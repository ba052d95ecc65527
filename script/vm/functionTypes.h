// Function type strings: the type-name table, type masks as text, and the one-line
// declarations of native functions ("pure int.abs(x: int|float): number") parsed into a
// signature and printed back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

inline constexpr uint32_t TYPE_MASK_ANY = 0xFFFFFFFFu;

struct TypeNameRow
{
  const char *name;
  const char *aliases[2];
  uint32_t mask;
};
// The 17 rows in table order.
extern const TypeNameRow TYPE_NAME_TABLE[17];

// True and the row's mask when text equals a row name exactly; else false with the
// suggestion set to the last row (before an exact match) whose name or alias equals the
// text ignoring ASCII case, or null.
bool lookup_type_name(const char *text, size_t length, uint32_t &mask, const char *&suggestion);

// Writes the names of the mask's types, '|'-separated, into buf (always zero-terminated,
// cut one byte short of size). -1 writes "any"; the closure bits count as one type.
void type_mask_to_string(char *buf, size_t size, uint32_t mask);
std::string type_mask_to_string(uint32_t mask);

// A parsed declaration with its texts as owned copies; NativeFunctionSignature
// (nativeSignature.h) is the same with the VM's values.
struct FunctionTypeDecl
{
  std::string name;
  uint32_t returnMask = 0x1;
  int32_t objectMask = -1;
  std::vector<std::string> paramNames;
  std::vector<uint32_t> paramMasks;
  std::vector<std::string> defaults; // the default's source text; "" with hasDefault false
  std::vector<bool> hasDefault;
  int64_t requiredCount = 0;
  int32_t varargsMask = 0; // 0 none, -1 untyped
  bool pure = false;
  bool nodiscard = false;
};

// Parses a type list starting at text[start] ("int|null", "(table | array)"). On success
// the mask and the index just past the list (blanks after a parenthesised list included);
// on failure the offset from start where the error was found and the message.
bool parse_type_list(const char *text, size_t start, uint32_t &mask, size_t &end, size_t &errorOffset, std::string &errorMessage);

// True on success; false with a 1-based byte position and a message.
bool parse_function_type_text(const char *text, FunctionTypeDecl &sig, int &errorPos, std::string &errorMessage);

// The declaration text of a signature (at most 2047 characters).
std::string function_type_text(const FunctionTypeDecl &sig);
