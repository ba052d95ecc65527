// Test helpers for the base library: a VM with a few callback natives, values written
// as literals ([1, 'a', {k=2}], ~x for a frozen reference, @name for a root-table
// global), method and global calls, and a canonical rendering of results.
#pragma once

#include "script/vm/svmApi.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace baselibtest
{
// Lets tests state calls on the base library as short text and get the outcome back as text.
// LiteralParser turns the written values into pushes on the VM stack, the BaseLibTest fixture
// looks up the method or global and calls it, and render turns the result into one canonical
// string. The fixture's helpers share the VM's stack: each call notes its height first and
// finishCall restores it, so one test can make many calls in a row. Errors come back in the same
// string with the prefix "error:".
class LiteralParser
{
public:
  LiteralParser(SDVM *vm, const std::string &text) : vm(vm), s(text) {}

  // Pushes every comma-separated value of the text; answers their count (-1 on a syntax error).
  int pushList()
  {
    int n = 0;
    skip();
    while (p < s.size())
    {
      if (!pushValue())
        return -1;
      n++;
      skip();
      // The comma is optional and may also trail: "1 2" pushes two values and "1," pushes one.
      if (p < s.size() && s[p] == ',')
        p++;
      skip();
    }
    return n;
  }

private:
  SDVM *vm;
  std::string s;
  size_t p = 0;

  void skip()
  {
    while (p < s.size() && s[p] == ' ')
      p++;
  }

  bool word(const char *w)
  {
    size_t n = strlen(w);
    // Near the end of the text compare sees a shorter piece, which simply does not match. The
    // position moves only on a match, so the next word can be tried from the same place.
    if (s.compare(p, n, w) != 0)
      return false;
    p += n;
    return true;
  }

  std::string ident()
  {
    size_t start = p;
    // The cast keeps bytes above 0x7f from reaching isalnum as negative values, for which it is
    // undefined.
    while (p < s.size() && (isalnum(uint8_t(s[p])) || s[p] == '_'))
      p++;
    return s.substr(start, p - start);
  }

  // On success exactly one value more is on the stack; the array and table branches count on that
  // for their negative indexes.
  bool pushValue()
  {
    skip();
    if (p >= s.size())
      return false;
    char c = s[p];
    if (c == '~')
    {
      p++;
      // The mark applies to the value that follows, at any depth: in [~[1]] only the inner array
      // is frozen.
      if (!pushValue())
        return false;
      svm_freeze_in_place(vm, -1);
      return true;
    }
    if (c == '@')
    {
      p++;
      std::string name = ident();
      svm_push_root_table(vm);
      svm_push_string(vm, name.c_str(), -1);
      bool ok = svm_get_slot(vm, -2) == 0;
      // Takes the root table out from under the value found, so only one value remains.
      svm_remove_at(vm, -2);
      return ok;
    }
    if (c == '\'')
      return pushString();
    if (c == '[')
    {
      p++;
      svm_create_array(vm, 0);
      skip();
      while (p < s.size() && s[p] != ']')
      {
        if (!pushValue())
          return false;
        // The new element is on top, so the array is at -2; appending takes the element off and
        // leaves the array on top for the next one.
        svm_append_to_array(vm, -2);
        skip();
        if (s[p] == ',')
          p++;
        skip();
      }
      p++;
      return true;
    }
    if (c == '{')
    {
      p++;
      svm_create_table(vm);
      skip();
      while (p < s.size() && s[p] != '}')
      {
        // A key in brackets may be any value, while a bare one becomes a string: {k=2, [1]='a'}
        // has the string key k and the integer key 1.
        if (s[p] == '[')
        {
          p++;
          if (!pushValue())
            return false;
          skip();
          p++; // ]
        }
        else
        {
          std::string key = ident();
          svm_push_string(vm, key.c_str(), int64_t(key.size()));
        }
        skip();
        if (s[p] != '=')
          return false;
        p++;
        if (!pushValue())
          return false;
        // Table, key and value lie at -3, -2 and -1; the last two are consumed.
        svm_create_slot(vm, -3, false);
        skip();
        if (s[p] == ',')
          p++;
        skip();
      }
      p++;
      return true;
    }
    if (word("null"))
      return svm_push_null(vm), true;
    if (word("true"))
      return svm_push_bool(vm, 1), true;
    if (word("false"))
      return svm_push_bool(vm, 0), true;
    size_t start = p;
    if (s[p] == '-')
      p++;
    while (p < s.size() && (isdigit(uint8_t(s[p])) || s[p] == '.' || s[p] == 'e'))
      p++;
    std::string num = s.substr(start, p - start);
    // No digit, sign, dot or e was found, so the character starts no known literal.
    if (num.empty())
      return false;
    // A dot or an e makes the number a float: 2 is pushed as an integer, 2.0 and 2e3 as floats.
    if (num.find_first_of(".e") != std::string::npos)
      svm_push_float(vm, strtof(num.c_str(), nullptr));
    else
      svm_push_int(vm, strtoll(num.c_str(), nullptr, 10));
    return true;
  }

  bool pushString()
  {
    p++;
    std::string out;
    while (p < s.size() && s[p] != '\'')
    {
      if (s[p] == '\\' && p + 1 < s.size())
      {
        p++;
        char e = s[p++];
        if (e == '0')
          out += '\0';
        else if (e == 'n')
          out += '\n';
        else if (e == 't')
          out += '\t';
        else if (e == 'x')
        {
          // Takes exactly two hex digits, so \x41b is the letter A followed by b.
          out += char(strtol(s.substr(p, 2).c_str(), nullptr, 16));
          p += 2;
        }
        else
          out += e;
        continue;
      }
      out += s[p++];
    }
    p++;
    // The length is passed along because \0 can put zero bytes inside the string.
    svm_push_string(vm, out.data(), int64_t(out.size()));
    return true;
  }
};

// Escapes the same bytes as the Python renderer in the oracle tests, so the two outputs can be
// compared directly. Quotes and backslashes are escaped too, so different strings never look
// alike.
inline std::string quote(const char *text, int64_t n)
{
  std::string out = "'";
  for (int64_t i = 0; i < n; i++)
  {
    uint8_t c = uint8_t(text[i]);
    if (c < 32 || c >= 127 || c == '\'' || c == '\\')
    {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
    else
      out += char(c);
  }
  return out + "'";
}

inline std::string render(const tagSDObject &v, int depth = 0)
{
  // Ends the descent into containers that hold themselves, which would otherwise recurse without
  // limit.
  if (depth > 8)
    return "...";
  std::string frozen = (v.flags & SDOBJ_FLAG_IMMUTABLE) ? "~" : "";
  switch (v.type)
  {
  case SDTYPE_NULL:
    return "null";
  case SDTYPE_BOOL:
    return v.raw ? "true" : "false";
  case SDTYPE_INTEGER:
    return std::to_string(v.integer);
  case SDTYPE_FLOAT:
  {
    char buf[64];
    // The suffix tells a float from an integer: 2.0 renders as 2f and 2 as 2. Six significant
    // digits are kept.
    snprintf(buf, sizeof(buf), "%gf", double(float_value(v)));
    return buf;
  }
  case SDTYPE_STRING:
    return quote(v.string->chars, v.string->length);
  case SDTYPE_ARRAY:
  {
    std::string out = frozen + "[";
    for (uint32_t i = 0; i < v.array->size(); i++)
      out += (i ? ", " : "") + render(v.array->elements[i], depth + 1);
    return out + "]";
  }
  case SDTYPE_TABLE:
  {
    std::vector<std::string> parts;
    for (uint32_t i = 0; i < v.table->nodeCount(); i++)
    {
      const SDTable::Node &n = v.table->nodes[i];
      if (SDTable::isFree(&n))
        continue;
      // String keys are written bare and other keys in brackets, as in the literals.
      std::string key = n.key.type == SDTYPE_STRING ? std::string(n.key.string->chars) : "[" + render(n.key, depth + 1) + "]";
      parts.push_back(key + "=" + render(n.val, depth + 1));
    }
    // Node order depends on how the table stores its keys, so the parts are sorted to make the
    // text independent of it. They sort as text: [10] comes before [2].
    std::sort(parts.begin(), parts.end());
    std::string out = frozen + "{";
    for (size_t i = 0; i < parts.size(); i++)
      out += (i ? ", " : "") + parts[i];
    return out + "}";
  }
  default:
    return svm_get_type_name(v.type);
  }
}

// Googletest creates a new fixture object for each test, so every test gets its own VM and
// globals.
class BaseLibTest : public ::testing::Test
{
protected:
  SDVM *vm = nullptr;

  void SetUp() override
  {
    vm = svm_create_vm(256);
    ASSERT_NE(vm, nullptr);
    bind("double", [](SDVM *v) -> int64_t
         {
           // In a native, slot 1 is `this` and the first written argument is in slot 2. Returning
           // 1 says that the value just pushed is the result.
           int64_t i = 0;
           svm_get_int(v, 2, &i);
           svm_push_int(v, i * 2);
           return 1;
         });
    bind("gt1", [](SDVM *v) -> int64_t
         {
           int64_t i = 0;
           svm_get_int(v, 2, &i);
           svm_push_bool(v, i > 1);
           return 1;
         });
    bind("add", [](SDVM *v) -> int64_t
         {
           int64_t a = 0, b = 0;
           svm_get_int(v, 2, &a);
           svm_get_int(v, 3, &b);
           svm_push_int(v, a + b);
           return 1;
         });
    bind("desc", [](SDVM *v) -> int64_t
         {
           int64_t a = 0, b = 0;
           svm_get_int(v, 2, &a);
           svm_get_int(v, 3, &b);
           // Reversing the difference gives a descending order: for 1 and 3 the answer is 2, so 1
           // goes after 3.
           svm_push_int(v, b - a);
           return 1;
         });
    bind("half", [](SDVM *v) -> int64_t { return svm_push_float(v, 0.5f), 1; });
    bind("text", [](SDVM *v) -> int64_t { return svm_push_string(v, "x", -1), 1; });
    bind("boom", [](SDVM *v) -> int64_t { return svm_raise_error(v, "boom"); });
    bind("isint", [](SDVM *v) -> int64_t { return svm_push_bool(v, svm_get_type(v, 2) == SDTYPE_INTEGER), 1; });
    // The count includes `this`, so a call with two arguments answers 3.
    bind("argcount", [](SDVM *v) -> int64_t { return svm_push_int(v, svm_get_top(v)), 1; });
    // Declared with three parameters (this, value, key): answers the key.
    bind("keyof", [](SDVM *v) -> int64_t { return svm_push_copy(v, 3), 1; }, 3);
  }
  void TearDown() override { svm_destroy_vm(vm); }

  void bind(const char *name, NativeFunction fn, int64_t paramCheck = 0)
  {
    svm_push_root_table(vm);
    svm_push_string(vm, name, -1);
    svm_create_native_closure(vm, fn, 0);
    // Applies to the closure on top of the stack, so it has to run before the slot creation takes
    // the closure away.
    svm_set_native_arg_check(vm, paramCheck, nullptr);
    svm_create_slot(vm, -3, false);
    svm_pop(vm, 1);
  }

  std::string lastError()
  {
    const tagSDObject &e = vm->lastError.value;
    // A string error comes back without quotes, so tests can compare the bare message; other
    // values are rendered.
    return e.type == SDTYPE_STRING ? std::string(e.string->chars) : render(e);
  }

  std::string finishCall(int64_t base, int64_t nargs)
  {
    std::string out;
    if (svm_call_closure(vm, nargs, true, false) == 0)
    {
      // Rendered to text before the pop, while the stack still holds the result.
      out = render(*vm->top());
      svm_pop(vm, 1);
    }
    else
      out = "error:" + lastError();
    svm_set_top(vm, base);
    return out;
  }

  // Calls the method on the value written by self with the written arguments.
  std::string method(const std::string &self, const char *name, const std::string &args)
  {
    int64_t base = svm_get_top(vm);
    LiteralParser(vm, self).pushList();
    svm_push_string(vm, name, -1);
    if (svm_get_slot(vm, -2) != 0)
    {
      svm_set_top(vm, base);
      return "no method";
    }
    // The stack now reads value, method, value, and the arguments follow. With "1, 'a'" the parser
    // answers 2 and the call gets 3, counting `this`.
    svm_push_copy(vm, -2);
    int n = LiteralParser(vm, args).pushList();
    if (n < 0)
      return "bad literal";
    return finishCall(base, n + 1);
  }

  std::string global(const char *name, const std::string &args)
  {
    int64_t base = svm_get_top(vm);
    svm_push_root_table(vm);
    svm_push_string(vm, name, -1);
    if (svm_get_slot(vm, -2) != 0)
    {
      svm_set_top(vm, base);
      return "no global";
    }
    // A global function gets the root table as `this`, on top of the one that was used for the
    // lookup.
    svm_push_root_table(vm);
    int n = LiteralParser(vm, args).pushList();
    if (n < 0)
      return "bad literal";
    return finishCall(base, n + 1);
  }
};
} // namespace baselibtest
