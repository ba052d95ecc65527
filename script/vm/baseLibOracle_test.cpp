// String, number and sort methods against outside oracles: Python's bytes methods, libc's
// strtoll/strtod through ctypes narrowed with numpy.float32, Python's sorted, lua5.4's
// table.sort, and a Python model of the heap sort for equal keys and compare functions.
#include "script/vm/baseLibTestUtil.h"

#include "testing/testUtil.h"

#include <random>
#include <sstream>

namespace
{
using baselibtest::BaseLibTest;

// Checks string, number parsing and sort methods by giving the same generated inputs to the VM and
// to Python, libc or Lua, and comparing the answers as text. The generators start from fixed
// seeds, and the cases go to the outside process one per line, so answer k belongs to case k.
// String bytes travel as hex with a closing underscore, which lets control bytes and empty strings
// survive the trip. The two integer sort tests share their arrays and one heap sort model; the
// tests with compare functions need the exact order of exchanges, while the others need only the
// sorted order.
std::string hex(const std::string &bytes)
{
  static const char D[] = "0123456789abcdef";
  std::string out;
  // The element type is unsigned so that a byte such as 0xff gives the indexes 15 and 15; a signed
  // char would shift to a negative index.
  for (unsigned char c : bytes)
  {
    out += D[c >> 4];
    out += D[c & 15];
  }
  return out;
}

// The newline after the last line adds no extra entry, but an empty line in between is kept as an
// empty string. The tests rely on this when they compare the number of lines with the number of
// cases.
std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

// Lengths run from 0 to maxLen inclusive, so callers that need a non-empty text must replace an
// empty one themselves. The alphabet must not be empty, since its size is the divisor.
std::string random_text(std::mt19937 &rng, size_t maxLen, const std::string &alphabet)
{
  size_t n = rng() % (maxLen + 1);
  std::string s;
  for (size_t i = 0; i < n; i++)
    s += alphabet[rng() % alphabet.size()];
  return s;
}

// Adds to the shared fixture a call path that takes raw bytes, so random strings need no escaping
// into the literal syntax that method() parses.
class BaseLibOracleTest : public BaseLibTest
{
protected:
  void sortStringsAgainstSorted(int kind);
  // Calls a string method with string/integer arguments given as pushed values.
  std::string callString(const std::string &self, const char *name, const std::vector<std::string> &strArgs,
                         const std::vector<int64_t> &intArgs)
  {
    // The height is taken before anything is pushed, because finishCall cuts the stack back to it
    // whether the call succeeds or fails.
    int64_t base = svm_get_top(vm);
    svm_push_string(vm, self.data(), int64_t(self.size()));
    svm_push_string(vm, name, -1);
    svm_get_slot(vm, -2);
    // The lookup has replaced the name with the method, so -2 is the string again. Its copy
    // becomes `this`, which is why the argument count starts at 1.
    svm_push_copy(vm, -2);
    for (const std::string &a : strArgs)
      svm_push_string(vm, a.data(), int64_t(a.size()));
    for (int64_t i : intArgs)
      svm_push_int(vm, i);
    return finishCall(base, int64_t(1 + strArgs.size() + intArgs.size()));
  }
};

// The rendering the Python side produces for bytes, lists of bytes, integers and None.
const char *PY_RENDER = R"(
import sys
def q(b):
    out = "'"
    for c in b:
        if c < 32 or c >= 127 or c in (39, 92):
            out += "\\x%02x" % c
        else:
            out += chr(c)
    return out + "'"
def r(v):
    if v is None: return "null"
    if isinstance(v, bool): return "true" if v else "false"
    if isinstance(v, int): return str(v)
    if isinstance(v, bytes): return q(v)
    if isinstance(v, list): return "[" + ", ".join(r(x) for x in v) + "]"
    raise Exception(repr(v))
)";

TEST_F(BaseLibOracleTest, StringMethodsMatchPythonBytes)
{
  std::mt19937 rng(20261217);
  // Holds all six bytes that Python's bytes methods treat as whitespace, plus separators and
  // letters at the ends of the alphabet, where a case conversion range would go wrong first.
  const std::string alphabet = "ab, \t\n.\x0b\x0c\rAZz";
  struct Case
  {
    std::string op, s, a, b;
    int64_t i = 0, j = 0;
  };
  std::vector<Case> cases;
  for (int k = 0; k < 400; k++)
  {
    Case c;
    c.s = random_text(rng, 12, alphabet);
    // Residues 0 to 5 get 50 cases each out of 400; 6 and 7 both fall to the default, so slice
    // gets 100.
    switch (k % 8)
    {
    case 0:
      c.op = "splitws";
      break;
    case 1:
      c.op = "split";
      c.a = random_text(rng, 2, "ab,. ");
      // Python raises an error for an empty separator, which would end the whole oracle run, so a
      // comma stands in. The replace and find cases swap out empty patterns as well.
      if (c.a.empty())
        c.a = ",";
      break;
    case 2:
      c.op = "replace";
      c.a = random_text(rng, 2, "ab,. ");
      if (c.a.empty())
        c.a = "a";
      c.b = random_text(rng, 3, "xy");
      break;
    case 3:
      c.op = "find";
      c.a = random_text(rng, 2, "ab, ");
      if (c.a.empty())
        c.a = "b";
      // Starts run from -2 to 13 while strings have at most 12 bytes, so starts before the
      // beginning and past the end both occur.
      c.i = int64_t(rng() % 16) - 2;
      break;
    case 4:
      c.op = "strip";
      break;
    case 5:
      c.op = rng() % 2 ? "lower" : "upper";
      // Keeps 0 <= i <= j <= size, so these cases never pass a bound outside the string. With size
      // 5 and i = 3, j is 3 plus 0 to 2.
      c.i = int64_t(rng() % (c.s.size() + 1));
      c.j = c.i + int64_t(rng() % (c.s.size() + 1 - size_t(c.i)));
      break;
    default:
      c.op = "slice";
      // Both bounds run from -15 to 14, beyond either end of a string of at most 12 bytes, and
      // start may lie after end.
      c.i = int64_t(rng() % 30) - 15;
      c.j = int64_t(rng() % 30) - 15;
      break;
    }
    cases.push_back(c);
  }
  std::string input;
  // Without the underscore an empty string would vanish when Python splits the line on whitespace,
  // and the line would no longer have six fields. "ab" is sent as 6162_ and an empty string as a
  // lone underscore.
  for (const Case &c : cases)
    input += c.op + " " + hex(c.s) + "_ " + hex(c.a) + "_ " + hex(c.b) + "_ " + std::to_string(c.i) + " " +
             std::to_string(c.j) + "\n";
  // Python's find counts a negative start from the end, so the model answers None for such starts
  // itself. Slice bounds get the length added when negative and are then clamped: for 5 bytes, -3
  // and -1 become 2 and 4, while -7 becomes -2 and then 0.
  std::string code = std::string(PY_RENDER) + R"(
for line in sys.stdin:
    op, s, a, b, i, j = line.split()
    s, a, b = bytes.fromhex(s[:-1]), bytes.fromhex(a[:-1]), bytes.fromhex(b[:-1])
    i, j = int(i), int(j)
    if op == "splitws": v = s.split()
    elif op == "split": v = s.split(a)
    elif op == "replace": v = s.replace(a, b)
    elif op == "find":
        v = None if i < 0 or i >= len(s) else s.find(a, i)
        if v == -1: v = None
    elif op == "strip": v = s.strip(b" \t\n\x0b\x0c\r")
    elif op == "lower": v = s[:i] + s[i:j].lower() + s[j:]
    elif op == "upper": v = s[:i] + s[i:j].upper() + s[j:]
    elif op == "slice":
        n = len(s)
        st = i + n if i < 0 else i
        en = j + n if j < 0 else j
        st = max(0, min(n, st)); en = max(0, min(n, en))
        v = s[st:en] if n > 0 and st < en else b""
    print(r(v))
)";
  testutil::ProcessResult py = testutil::run_python(code, {}, input);
  ASSERT_EQ(py.exitCode, 0);
  std::vector<std::string> expected = lines_of(py.out);
  // Rendered strings have their newlines escaped, so each case prints exactly one line and index k
  // means the same case on both sides.
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t k = 0; k < cases.size(); k++)
  {
    const Case &c = cases[k];
    std::string got;
    if (c.op == "splitws")
      got = callString(c.s, "split", {}, {});
    else if (c.op == "split")
      got = callString(c.s, "split", {c.a}, {});
    else if (c.op == "replace")
      got = callString(c.s, "replace", {c.a, c.b}, {});
    else if (c.op == "find")
      got = callString(c.s, "indexof", {c.a}, {c.i});
    else if (c.op == "strip")
      got = callString(c.s, "strip", {}, {});
    else if (c.op == "lower")
      got = callString(c.s, "tolower", {}, {c.i, c.j});
    else if (c.op == "upper")
      got = callString(c.s, "toupper", {}, {c.i, c.j});
    else
      got = callString(c.s, "slice", {}, {c.i, c.j});
    EXPECT_EQ(got, expected[k]) << c.op << " of " << baselibtest::quote(c.s.data(), int64_t(c.s.size())) << " a="
                                << c.a << " i=" << c.i << " j=" << c.j;
  }
}

TEST_F(BaseLibOracleTest, NumberParsingMatchesLibc)
{
  std::mt19937 rng(7);
  // The pieces combine into signs, hex prefixes, exponents and dots in odd places. Letters such as
  // f, g and z are digits only from a certain base on, so the point where parsing stops depends on
  // the base.
  const char *const pieces[] = {" ", "-", "+", "0x", "0X", "1", "7", "9", "f", "Z", "z", ".", "e", "5", "0", "abc", "g"};
  std::vector<std::pair<std::string, int64_t>> cases;
  for (int k = 0; k < 300; k++)
  {
    std::string s;
    int n = 1 + int(rng() % 5);
    for (int p = 0; p < n; p++)
      s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    // Bases run from 0 to 37: 0 lets strtoll pick the base from the prefix, while 1 and 37 must be
    // refused.
    cases.push_back({s, int64_t(rng() % 38)});
  }
  // The largest 64-bit value, then one beyond it, for which strtoll answers that same largest
  // value.
  cases.push_back({"9223372036854775807", 10});
  cases.push_back({"99999999999999999999", 10});
  // The e selects the float reading in base 10, and the result is too large for 64 bits, so
  // INT64_MIN is expected.
  cases.push_back({"1e30", 10});
  // Neither this nor -inf contains a dot or an e, so both take the integer reading, where no digit
  // is found and the error is expected.
  cases.push_back({"nan", 10});
  cases.push_back({"-inf", 10});
  std::string input;
  for (auto &c : cases)
    input += hex(c.first) + "_ " + std::to_string(c.second) + "\n";
  // The reading rule, then libc through ctypes; floats narrowed to 32 bits and truncated
  // toward zero, NaN and out-of-range giving INT64_MIN.
  const char *code = R"(
import ctypes, sys, math, numpy
libc = ctypes.CDLL(None)
libc.strtoll.restype = ctypes.c_longlong
libc.strtoll.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
libc.strtod.restype = ctypes.c_double
libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
MIN = -(2**63)
def trunc(f):
    f = float(numpy.float32(f))
    if math.isnan(f) or f >= 2.0**63 or f < -(2.0**63): return MIN
    return int(f)
for line in sys.stdin:
    h, base = line.split()
    s = bytes.fromhex(h[:-1]); base = int(base)
    buf = ctypes.create_string_buffer(s)
    end = ctypes.c_char_p()
    as_float = (b"." in s) if base > 13 else (b"." in s or b"e" in s or b"E" in s)
    if as_float:
        v = libc.strtod(buf, ctypes.byref(end))
        ok = ctypes.cast(end, ctypes.c_void_p).value != ctypes.addressof(buf)
        print(trunc(v) if ok else "error:cannot convert the string to integer")
    elif base < 0 or base == 1 or base > 36:
        print("error:cannot convert the string to integer")
    else:
        v = libc.strtoll(buf, ctypes.byref(end), base)
        ok = ctypes.cast(end, ctypes.c_void_p).value != ctypes.addressof(buf)
        print(v if ok else "error:cannot convert the string to integer")
)";
  // The base decides what an e means: "1e5" is the float 100000 in base 10 but the integer 485 in
  // base 16. A conversion counts as failed when the end pointer still equals the start of the
  // buffer, so trailing junk after a number is accepted.
  testutil::ProcessResult py = testutil::run_python(code, {}, input);
  ASSERT_EQ(py.exitCode, 0);
  std::vector<std::string> expected = lines_of(py.out);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t k = 0; k < cases.size(); k++)
    EXPECT_EQ(callString(cases[k].first, "tointeger", {}, {cases[k].second}), expected[k])
        << "'" << cases[k].first << "' base " << cases[k].second;
}

// Sorts an array of integers built here with the given compare global (or none).
std::vector<int64_t> sort_ints(SDVM *vm, const std::vector<int64_t> &values, const char *compare, std::string &error)
{
  // The array stays at the bottom of the stack for the whole call, and the sort works on it in
  // place through the copy pushed as `this`. It can therefore be read back afterwards, even from a
  // failed sort.
  svm_create_array(vm, 0);
  for (int64_t v : values)
  {
    svm_push_int(vm, v);
    svm_append_to_array(vm, -2);
  }
  svm_push_string(vm, "sort", -1);
  svm_get_slot(vm, -2);
  svm_push_copy(vm, -2);
  int64_t n = 1;
  if (compare)
  {
    svm_push_root_table(vm);
    svm_push_string(vm, compare, -1);
    svm_get_slot(vm, -2);
    // Drops the root table from under the function just looked up, so the compare function
    // directly follows `this` as the first argument.
    svm_remove_at(vm, -2);
    n = 2;
  }
  std::vector<int64_t> out;
  // No result is requested, so after the call only the method is left above the array. The error
  // text is written only on failure; callers pass in an empty string to tell the two outcomes
  // apart.
  if (svm_call_closure(vm, n, false, false) != 0)
    error = vm->lastError.value.string->chars;
  svm_pop(vm, 1);
  tagSDObject a;
  svm_get_handle(vm, -1, &a);
  // The elements are copied out before the last pop, while the stack still holds the array.
  for (uint32_t i = 0; i < a.array->size(); i++)
    out.push_back(a.array->elements[i].integer);
  svm_pop(vm, 1);
  return out;
}

// Matches Python's join of the same numbers, with no trailing space; an empty array becomes an
// empty line, which the models read back as an empty list.
std::string join_ints(const std::vector<int64_t> &v)
{
  std::string s;
  for (size_t i = 0; i < v.size(); i++)
    s += (i ? " " : "") + std::to_string(v[i]);
  return s;
}

// The heap sort as sorting is documented to run (node 0 is its own first child), over a
// Python list in place: on failure the list keeps the exchanges made so far.
const char *const HEAP_SORT_MODEL = R"(
import sys
def heap_sort(a, cmp):
    n = len(a)
    def sift(r, bottom):
        while 2 * r <= bottom:
            if 2 * r == bottom: m = 2 * r
            else: m = 2 * r if cmp(a[2 * r], a[2 * r + 1]) > 0 else 2 * r + 1
            if cmp(a[r], a[m]) >= 0: return
            if r == m: raise Exception("inconsistent compare function")
            a[r], a[m] = a[m], a[r]
            r = m
    if n < 2: return a
    for r in range(n // 2, -1, -1): sift(r, n - 1)
    for i in range(n - 1, 0, -1):
        a[0], a[i] = a[i], a[0]
        sift(0, i - 1)
    return a
)";

// Small arrays of integers with many equal tens, then heaps a few levels deeper around
// powers of two; `input` gets one line of each.
std::vector<std::vector<int64_t>> sort_test_arrays(std::string &input)
{
  // Seeded here rather than by the caller, so both tests that call this sort the same 44 arrays.
  std::mt19937 rng(99);
  std::vector<std::vector<int64_t>> arrays;
  std::vector<size_t> sizes;
  for (int k = 0; k < 40; k++)
    sizes.push_back(rng() % 40);
  // Children of node r are 2r and 2r+1, so 1023 elements leave node 511 with the single child
  // 1022, 1024 give it both, and 1025 start a new level with 1024 as the only child of node 512.
  for (size_t n : {1023, 1024, 1025, 3000})
    sizes.push_back(n);
  for (size_t n : sizes)
  {
    std::vector<int64_t> v(n);
    // Values run from -20 to 79. The negative ones matter for the compare by tens, because
    // truncation puts -9 to 9 into one group of equal keys.
    for (int64_t &x : v)
      x = int64_t(rng() % 100) - 20;
    arrays.push_back(v);
    input += join_ints(v) + "\n";
  }
  return arrays;
}

TEST_F(BaseLibOracleTest, SortMatchesSortedLuaAndTheHeapModel)
{
  // Compare by tens: many equal keys, where only the exact heap sort gives the same order.
  bind("bytens",
       [](SDVM *v) -> int64_t
       {
         // Slot 1 is `this`, so the two elements are in slots 2 and 3. 23 and 27 compare equal,
         // and so do -5 and 5.
         int64_t a = 0, b = 0;
         svm_get_int(v, 2, &a);
         svm_get_int(v, 3, &b);
         svm_push_int(v, a / 10 - b / 10);
         return 1;
       });
  std::string input;
  const std::vector<std::vector<int64_t>> arrays = sort_test_arrays(input);
  // The heap sort exchanges elements in place, so it gets its own copy of the list. Its order is
  // kept apart from the plain sorted one by a bar, and both are checked as one string.
  const std::string model = std::string(HEAP_SORT_MODEL) + R"(
def tens(x, y):
    return int(x / 10) - int(y / 10)   # C division truncates toward zero
for line in sys.stdin:
    v = [int(x) for x in line.split()]
    print(" ".join(map(str, sorted(v))) + "|" + " ".join(map(str, heap_sort(list(v), tens))))
)";
  testutil::ProcessResult py = testutil::run_python(model, {}, input);
  ASSERT_EQ(py.exitCode, 0);
  std::vector<std::string> expected = lines_of(py.out);
  ASSERT_EQ(expected.size(), arrays.size());
  // Lua's sort is not stable, but equal integers look alike, so the plain ascending order is still
  // unique and can be compared.
  std::string luaProgram = "for line in io.lines() do local t = {} for x in line:gmatch('%S+') do t[#t+1] = "
                           "tonumber(x) end table.sort(t) print(table.concat(t, ' ')) end";
  testutil::ProcessResult lua = testutil::run_process({"lua5.4", "-e", luaProgram}, input);
  ASSERT_EQ(lua.exitCode, 0);
  std::vector<std::string> luaSorted = lines_of(lua.out);
  ASSERT_EQ(luaSorted.size(), arrays.size());
  for (size_t k = 0; k < arrays.size(); k++)
  {
    std::string error;
    std::string plain = join_ints(sort_ints(vm, arrays[k], nullptr, error));
    std::string byTens = join_ints(sort_ints(vm, arrays[k], "bytens", error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(plain + "|" + byTens, expected[k]);
    EXPECT_EQ(plain, luaSorted[k]);
  }
}

// Compare functions written in the language, whose later calls the sort makes within one
// run of the loop: every call is made, with the model's pairs in the model's order. One
// orders by tens, the other answers from a pseudo-random sequence (an order no sort
// could keep consistent), which sometimes fails the sort where the model fails. Each
// call adds its pair to a checksum through a nested call; the result, the error and the
// number of calls with the checksum are compared.
TEST_F(BaseLibOracleTest, ScriptCompareFunctionsAreAskedTheHeapModelsPairs)
{
  // The added 5000 keeps the sum from going negative: the smallest pair, -20 and -20, gives -4220
  // - 20 + 5000 = 760. That way % agrees with Python's, which differs for negative numbers. The
  // coin's product stays below 2^62, so it fits 64 bits. Calling stats also resets the counters
  // and the seed, so each sort starts from the same state as the model.
  const char *script = "local calls = 0\nlocal sum = 0\nlocal k = 1\n"
                       "local note = function(a, b) {\n"
                       "  calls++\n"
                       "  sum = (sum * 31 + a * 211 + b + 5000) % 1000000007\n"
                       "}\n"
                       "::tens <- function(a, b) {\n"
                       "  note(a, b)\n"
                       "  return a / 10 - b / 10\n"
                       "}\n"
                       "::coin <- function(a, b) {\n"
                       "  note(a, b)\n"
                       "  k = (k * 1103515245 + 12345) % 2147483648\n"
                       "  return k % 3 - 1\n"
                       "}\n"
                       "::stats <- function() {\n"
                       "  local s = $\"{calls} {sum}\"\n"
                       "  calls = 0\n"
                       "  sum = 0\n"
                       "  k = 1\n"
                       "  return s\n"
                       "}\n";
  // Compiling leaves a function on the stack; running it once defines the globals. The three
  // functions keep sharing the script's locals after it has ended.
  ASSERT_EQ(svm_compile_source(vm, script, -1, "compare.mrl", true, nullptr), 0);
  svm_push_root_table(vm);
  ASSERT_EQ(svm_call_closure(vm, 1, false, false), 0);
  svm_pop(vm, 1);
  std::string input;
  const std::vector<std::vector<int64_t>> arrays = sort_test_arrays(input);
  // Prints two lines for each array, tens first and then coin, and reads the list afresh for each
  // because a failed sort leaves it partly exchanged. The model fails only when node 0 is picked
  // as its own child and then answers less than itself, which tens cannot do but coin can.
  const std::string model = std::string(HEAP_SORT_MODEL) + R"(
st = {}
def note(a, b):
    st['calls'] += 1
    st['sum'] = (st['sum'] * 31 + a * 211 + b + 5000) % 1000000007
def tens(a, b):
    note(a, b)
    return int(a / 10) - int(b / 10)
def coin(a, b):
    note(a, b)
    st['k'] = (st['k'] * 1103515245 + 12345) % 2147483648
    return st['k'] % 3 - 1
for line in sys.stdin:
    for cmp in (tens, coin):
        st.update(calls=0, sum=0, k=1)
        a = [int(x) for x in line.split()]
        error = ''
        try:
            heap_sort(a, cmp)
        except Exception as e:
            error = str(e)
        print(" ".join(map(str, a)) + "|" + error + "|%d %d" % (st['calls'], st['sum']))
)";
  testutil::ProcessResult py = testutil::run_python(model, {}, input);
  ASSERT_EQ(py.exitCode, 0);
  std::vector<std::string> expected = lines_of(py.out);
  ASSERT_EQ(expected.size(), arrays.size() * 2);
  int failures = 0;
  for (size_t k = 0; k < expected.size(); k++)
  {
    std::string error;
    // Expected line k belongs to array k / 2; odd lines are the coin's.
    std::string sorted = join_ints(sort_ints(vm, arrays[k / 2], k % 2 ? "coin" : "tens", error));
    svm_push_root_table(vm);
    svm_push_string(vm, "stats", -1);
    svm_get_slot(vm, -2);
    // The root table serves as `this`. After the call the stack holds the table, the function and
    // the result, hence the pop of three below.
    svm_push_copy(vm, -2);
    ASSERT_EQ(svm_call_closure(vm, 1, true, false), 0);
    const char *stats = "";
    svm_get_string(vm, -1, &stats);
    // Compared before the pop, since the text belongs to the string still on the stack.
    EXPECT_EQ(sorted + "|" + error + "|" + stats, expected[k]) << (k % 2 ? "coin" : "tens");
    svm_pop(vm, 3);
    failures += !error.empty();
  }
  // Failed sorts have to leave the stack as clean as successful ones.
  EXPECT_EQ(svm_get_top(vm), 0);
  // The random answers fail some sorts: the failing path is compared too.
  EXPECT_GT(failures, 0);
}

// Short words, and long ones behind shared heads of up to 9 bytes with zero and high
// bytes (the sort orders by the first 8 bytes before it reads the strings).
TEST_F(BaseLibOracleTest, SortOfStringsMatchesSorted)
{
  for (int kind = 0; kind < 2; kind++)
  {
    sortStringsAgainstSorted(kind);
    // An ASSERT inside the helper returns only from the helper, so without this check the loop
    // would go on after a fatal failure.
    if (HasFatalFailure())
      return;
  }
}

// Builds the VM array and the oracle's input from the same words in one pass, then compares the
// two sorted sequences as one hex text. Duplicates do no harm, as equal strings give equal lines.
void BaseLibOracleTest::sortStringsAgainstSorted(int kind)
{
  std::mt19937 rng(5);
  std::vector<std::string> words;
  std::string input;
  svm_create_array(vm, 0);
  // With the 7-byte head the first tail byte still falls within the first 8 bytes; with the 8- and
  // 9-byte heads words differ only after them. The last head needs its explicit length, or it
  // would end at the zero byte.
  const std::string heads[] = {"", "prefix1", "prefix12", "prefix12\x01", std::string("pre\0fix12", 9)};
  for (int k = 0; k < 2000; k++)
  {
    // The tail alphabet has bytes on both sides of 0x80, which must sort as unsigned, and a zero
    // byte, which must sort after the end of a shorter string.
    std::string w = kind == 0 ? random_text(rng, 6, "abcAB z~")
                              : heads[rng() % 5] + random_text(rng, 4, std::string("a\0\x01\x7f\x80\xff", 6));
    words.push_back(w);
    input += hex(w) + "_\n";
    svm_push_string(vm, w.data(), int64_t(w.size()));
    svm_append_to_array(vm, -2);
  }
  testutil::ProcessResult py = testutil::run_python(
      "import sys\nfor w in sorted(bytes.fromhex(l.strip()[:-1]) for l in sys.stdin): print(w.hex() + '_')", {}, input);
  ASSERT_EQ(py.exitCode, 0);
  svm_push_string(vm, "sort", -1);
  svm_get_slot(vm, -2);
  svm_push_copy(vm, -2);
  ASSERT_EQ(svm_call_closure(vm, 1, false, false), 0);
  svm_pop(vm, 1);
  tagSDObject a;
  svm_get_handle(vm, -1, &a);
  std::string got;
  // Uses the stored length, because a word may contain zero bytes.
  for (uint32_t i = 0; i < a.array->size(); i++)
    got += hex(std::string(a.array->elements[i].string->chars, size_t(a.array->elements[i].string->length))) + "_\n";
  EXPECT_EQ(got, py.out);
  svm_pop(vm, 1);
}
} // namespace
