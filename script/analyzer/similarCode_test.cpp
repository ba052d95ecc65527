#include "script/analyzer/similarCode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "script/analyzer/analyzerTestUtil.h"
#include "script/analyzer/checkerVisitor.h"

namespace
{
using namespace SDCompilation;
using analyzertest::Tree;

constexpr int32_t UNLIMITED = 1 << 30;

TEST(NodeComplexityTest, WeightOfEachNodeClass)
{
  struct Case
  {
    const char *source;
    int32_t weight; // of the first statement (an expression statement weighs 0)
  } cases[] = {
      {"a", 1},
      {"(a)", 1}, // a parenthesis weighs nothing
      {"-a", 2},
      {"a + b", 5},
      {"c ? a : b", 5},
      {"f()", 0}, // a call without arguments subtracts one
      {"f(a)", 2},
      {"f(a, b)", 4},
      {"a.b", 2},
      {"a[b]", 4},
      {"1", 0},
      {"\"text\"", 0},
      {"a++", 2},
      {"[a, b]", 4},
      {"if (a) b", 5},
      {"if (a)\n  b\nelse\n  c", 8},
      {"while (a) b", 5},
      {"do\n  b\nwhile (a)", 5},
      {"for (local i = 0; i < n; i++) b", 15},
      {"foreach (k, v in t) b", 9},
      {"#allow-switch-statement\nswitch (a) {\n  case 1: b\n  default: c\n}", 0}, // the directive
      {"try { a } catch (e) { b }", 8},
      {"return a", 2},
      {"throw a", 2},
      {"local x = a", 3},
      {"local x", 1},
      {"local x = 1, y = 2", 6},
      {"let {a, b} = t", 4},
      {"const C = 1", 2},
      {"enum E { A, B }", 5},
      {"local t = {a = 1, b = c}", 7},
      {"class C { x = 1 }", 4},
      {"class C (B) { x = 1 }", 6},
      {"local f = function(a, b) { return a }", 9},
  };
  for (const Case &c : cases)
  {
    Tree tree(c.source);
    ASSERT_NE(tree.root, nullptr) << c.source;
    EXPECT_EQ(computeComplexity(tree.statement(0), UNLIMITED), c.weight) << c.source;
  }
  // The switch itself: two per case, one, one more for the default, plus its children.
  Tree sw("#allow-switch-statement\nswitch (a) {\n  case 1: b\n  default: c\n}");
  EXPECT_EQ(computeComplexity(sw.statement(1), UNLIMITED), 9);
  // A block weighs its statement count.
  Tree block("a\nb");
  EXPECT_EQ(computeComplexity(block.root, UNLIMITED), 4);
}

TEST(NodeComplexityTest, StopsDescendingPastTheLimit)
{
  Tree tree("a + b + c + d");
  // (((a + b) + c) + d): the outer sum (3) is entered, the next (6) passes the limit
  // and is not descended, d adds 1.
  EXPECT_EQ(computeComplexity(tree.statement(0), 3), 7);
  EXPECT_EQ(computeComplexity(tree.statement(0), UNLIMITED), 13);
}

int32_t distance(const NodeDistanceComputer &costs, const std::string &a, const std::string &b)
{
  Tree x(a), y(b);
  EXPECT_NE(x.root, nullptr) << a;
  EXPECT_NE(y.root, nullptr) << b;
  return computeDistance(costs, x.statement(0), y.statement(0));
}

TEST(NodeDistanceTest, EachCost)
{
  struct Case
  {
    const char *a, *b;
    int32_t d;
  } cases[] = {
      {"a + b", "a + b", 0},
      {"a + b", "a + c", 1},   // name
      {"a + 1", "a + 2", 1},   // literal value
      {"a + 1", "a + 1.0", 1}, // literal kind
      {"\"x\"", "\"x\"", 0},
      {"null", "null", 0},
      {"a + b", "a - b", 40},          // kind
      {"f(a)", "f(a, b)", 41},         // length: base and one step
      {"f(a)", "f(a, b, c)", 52},      // two steps
      {"a++", "++a", 2},               // form
      {"a++", "a--", 1},               // sign
      {"a.b", "a.c", 1},               // field name
      {"a.b", "a?.b", 3},              // null-safe field
      {"a[b]", "a?[b]", 3},            // null-safe slot
      {"f(a)", "f?(a)", 3},            // null-safe call
      {"local x = 1", "let x = 1", 1}, // assignability
      {"local x = 1", "local y = 1", 1},
      {"return a", "return", 30},                           // absent
      {"if (a) b", "if (a)\n  b\nelse\n  c", 30},           // absent else
      {"class C { x = 1 }", "class C { static x = 1 }", 2}, // static
      {"local f = function(a) { return a }", "local f = function(b) { return a }", 1},
      {"local f = function(a = 1) { return a }", "local f = function(a = 2) { return a }", 1},
      {"local f = function(a) {}", "local f = function(a, b) {}", 41},
      {"enum E { A = 1 }", "enum E { A = 2 }", 1},
      {"enum E { A = 1 }", "enum F { A = 1 }", 1},
      {"enum E { A = 1 }", "enum E { A = 1, B = 2 }", 41},
      {"c ? a : b", "c ? a : d", 1},
      {"break", "break", 0},
      {"local t = {a = 1}", "local t = {a = 1, b = 2}", 41},
      {"local t = {a = 1}", "local t = {b = 1}", 1},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(distance(FUNCTION_DISTANCE_COSTS, c.a, c.b), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(distance(FUNCTION_DISTANCE_COSTS, c.b, c.a), c.d) << c.b << " / " << c.a;
  }
}

std::string repeat_lines(const std::string &format, int n)
{
  std::string out;
  for (int i = 0; i < n; i++)
  {
    std::string line = format;
    for (size_t at = line.find('#'); at != std::string::npos; at = line.find('#'))
      line.replace(at, 1, std::to_string(i));
    out += line + "\n";
  }
  return out;
}

TEST(NodeDistanceTest, ARunningSumPastTheLimitEndsTheWalk)
{
  // A thousand statements that each differ by one name: each part is within the limit,
  // their sum is not, and the walk stops as soon as the sum passes it.
  Tree x(repeat_lines("a# = b#", 1000)), y(repeat_lines("a# = c#", 1000));
  EXPECT_EQ(computeDistance(FUNCTION_DISTANCE_COSTS, x.root, y.root), FUNCTION_DISTANCE_COSTS.limit + 1);
  EXPECT_EQ(computeDistance(ASSIGNED_DISTANCE_COSTS, x.root, y.root), ASSIGNED_DISTANCE_COSTS.limit + 1);
  // Below the limit the exact sum.
  Tree p("a = b\nc = d\ne = f"), q("a = x\nc = d\ne = y");
  EXPECT_EQ(computeDistance(FUNCTION_DISTANCE_COSTS, p.root, q.root), 2);
}

TEST(ShapeHashTest, NearSubtreesShareTheShape)
{
  struct Case
  {
    const char *a, *b;
  } near[] =
      {
          {"a + b", "x + y"},
          {"f(a, 1)", "g(b, \"s\")"},
          {"a++", "--b"},
          {"a?.b", "c.b"},
          {"local x = 1", "let y = 2.0"},
          {"class C { x = 1 }", "class D { static x = 1 }"},
          {"enum E { A = 1 }", "enum F { B = 2 }"},
      },
    far[] = {
        {"a + b", "a - b"},
        {"f(a)", "f(a, b)"},
        {"return a", "return"},
        {"if (a) b", "if (a)\n  b\nelse\n  c"},
        {"local f = function(a) {}", "local f = function(a, b) {}"},
    };
  for (const Case &c : near)
  {
    Tree x(c.a), y(c.b);
    EXPECT_LE(computeDistance(FUNCTION_DISTANCE_COSTS, x.statement(0), y.statement(0)), FUNCTION_DISTANCE_COSTS.limit);
    EXPECT_EQ(shape_hash(x.statement(0)), shape_hash(y.statement(0))) << c.a << " / " << c.b;
  }
  for (const Case &c : far)
  {
    Tree x(c.a), y(c.b);
    EXPECT_NE(shape_hash(x.statement(0)), shape_hash(y.statement(0))) << c.a << " / " << c.b;
  }
}

// A block of functions made from a few body shapes, each with random small changes.
std::string random_functions(std::mt19937 &random, int count)
{
  const char *shapes[] = {
      "  local s = a + b * c\n  if (s > #)\n    return f(s, a, b)\n  foreach (v in a)\n    s += v.x + v.y[b] + #\n  "
      "return g(s, c, a.z)\n",
      "  local r = []\n  for (local i = 0; i < a; i++)\n    r.append(h(i, b, c) + #)\n  while (b > #)\n    b = k(b, "
      "r, c)\n  return [r, b, c.w]\n",
  };
  std::string out;
  for (int i = 0; i < count; i++)
  {
    std::string body = shapes[random() % 2];
    // Change 0 to 3 of the literals and names.
    for (size_t at = body.find('#'); at != std::string::npos; at = body.find('#'))
      body.replace(at, 1, std::to_string(random() % 4 == 0 ? 7 : 1));
    for (int k = int(random() % 4); k > 0; k--)
    {
      size_t at = body.find(random() % 2 ? " b" : " c", random() % body.size());
      if (at != std::string::npos)
        body[at + 1] = 'a';
    }
    out += "function f" + std::to_string(i) + "(a, b, c) {\n" + body + "}\n";
  }
  return out;
}

// What the full pair loop reports: every qualifying function against every later one.
std::vector<std::tuple<int, int, int>> all_pairs(const Block *block, const CheckerVisitor &checker)
{
  std::vector<const FunctionDecl *> fns;
  for (const Statement *s : block->statements)
  {
    const Node *n = s;
    while (n && n->op != TO_FUNCTION)
      n = n->op == TO_VAR         ? static_cast<const Node *>(static_cast<const VarDecl *>(n)->expression)
          : n->op == TO_DECL_EXPR ? static_cast<const Node *>(static_cast<const DeclExpr *>(n)->declaration)
                                  : nullptr;
    if (n)
      fns.push_back(static_cast<const FunctionDecl *>(n));
  }
  std::vector<std::tuple<int, int, int>> out; // id, line of the later, line of the earlier
  int32_t t = checker.functionComplexityThreshold;
  for (size_t i = 0; i < fns.size(); i++)
  {
    if (computeComplexity(fns[i]->body, t) < t)
      continue;
    for (size_t j = i + 1; j < fns.size(); j++)
    {
      int32_t d = computeDistance(FUNCTION_DISTANCE_COSTS, fns[i]->body, fns[j]->body);
      if (d > 3)
        continue;
      if (d == 0)
        out.emplace_back(255, fns[j]->lineStart, fns[i]->lineStart);
      else if (d <= computeComplexity(fns[i]->body, 3 * t) / t)
        out.emplace_back(258, fns[j]->lineStart, fns[i]->lineStart);
    }
  }
  return out;
}

// Runs the function check over the source and expects what the full pair loop reports;
// adds the ids found to `kinds`.
void expect_full_pair_loop(const std::string &source, int round, std::set<int> &kinds)
{
  Tree tree(source);
  ASSERT_NE(tree.root, nullptr);
  CheckerVisitor checker(tree.context.get());
  checker.checkDuplicateFunctions(tree.root);
  std::vector<std::tuple<int, int, int>> got;
  for (const analyzertest::Finding &f : tree.findings)
  {
    // "... functions 'fI' and 'fJ'." names the earlier function: statement I.
    size_t at = f.message.find("functions 'f");
    ASSERT_NE(at, std::string::npos) << f.message;
    uint32_t earlier = uint32_t(std::stoi(f.message.substr(at + 12)));
    got.emplace_back(f.id, f.line, tree.root->statements[earlier]->lineStart);
    kinds.insert(f.id);
  }
  EXPECT_EQ(got, all_pairs(tree.root, checker)) << "round " << round;
}

TEST(DuplicateFunctionsTest, BucketedPairsMatchTheFullPairLoop)
{
  std::mt19937 random(7);
  std::set<int> kinds;
  for (int round = 0; round < 6; round++)
  {
    // Some rounds hold more than 32 functions of one shape.
    int count = 8 + int(random() % 80);
    expect_full_pair_loop(random_functions(random, count), round, kinds);
  }
  // The rounds find copies and near copies.
  EXPECT_EQ(kinds, (std::set<int>{255, 258}));
}

TEST(DuplicateFunctionsTest, EveryCopyIsComparedWithEveryEarlierOne)
{
  // 40 copies of one body: each copy is reported against every copy before it, however
  // far apart they stand.
  const int count = 40;
  std::string body = "  local s = a + b * c\n  if (s > 1)\n    return f(s, a, b)\n  foreach (v in a)\n    s += v.x + "
                     "v.y[b] + 1\n  return g(s, c, a.z)\n";
  std::string source;
  for (int i = 0; i < count; i++)
    source += "function f" + std::to_string(i) + "(a, b, c) {\n" + body + "}\n";
  Tree tree(source);
  CheckerVisitor checker(tree.context.get());
  checker.checkDuplicateFunctions(tree.root);
  EXPECT_EQ(tree.findings.size(), size_t(count * (count - 1) / 2));
  for (const analyzertest::Finding &f : tree.findings)
    EXPECT_EQ(f.id, 255);
  // The first copy against the last.
  EXPECT_EQ(std::count_if(tree.findings.begin(), tree.findings.end(),
                          [&](const analyzertest::Finding &f)
                          { return f.line == (count - 1) * 8 + 1 && f.message.find("'f0' and 'f39'") != std::string::npos; }),
            1);
}

TEST(DuplicateFunctionsTest, ManyCopiesOfOneShapeMeetEveryPairTheFullPairLoopReports)
{
  // Many bodies of one shape whose six literals are drawn from a few values of each
  // kind (equal texts in separate copies too), so that pairs lie at every distance from
  // 0 to 6, some bodies long enough to allow more than others.
  const char *const values[] = {"1", "2", "1.5", "\"s\"", "\"a text longer than any the parser shares\"", "true", "null"};
  std::mt19937 random(3);
  std::set<int> kinds;
  for (int round = 0; round < 6; round++)
  {
    int count = 40 + int(random() % 60);
    std::string source;
    for (int i = 0; i < count; i++)
    {
      std::string body = "  local s = a + b * #\n  if (s > #)\n    return f(s, a, #)\n  foreach (v in a)\n    s += v.x + "
                         "v.y[b] + #\n  return g(s, #, a.z, #)\n";
      for (size_t at = body.find('#'); at != std::string::npos; at = body.find('#'))
        body.replace(at, 1, values[random() % (round % 2 ? 2 : std::size(values))]);
      if (random() % 3 == 0)
        body += "  print(s, a, b, c, s + a, s - b, a * c)\n  print(s, a, b, c, s + a, s - b, a * c)\n";
      source += "function f" + std::to_string(i) + "(a, b, c) {\n" + body + "}\n";
    }
    expect_full_pair_loop(source, round, kinds);
  }
  EXPECT_EQ(kinds, (std::set<int>{255, 258}));
}

// Lines of one or a few shapes that differ in each kind of attribute the distance
// compares: names, literals of each kind (equal strings too long to share one copy),
// increment forms and signs, null-safe accesses and calls, assignability, static
// members, enums and nested functions.
const char *const VARIANT_LINES[] = {
    "x = a.b + 1",
    "x = a.c + 1",
    "x = a?.b + 1",
    "x = a.b + 2",
    "x = a.b + 1.0",
    "x = a.b + 0.5",
    "x = a.b + \"s\"",
    "x = a.b + \"t\"",
    "x = a.b + \"a text longer than any the parser shares\"",
    "x = a.b + \"a text longer than any the parser shares\"",
    "x = a.b + null",
    "x = a.b + true",
    "x = a.b + false",
    "x++",
    "++x",
    "x--",
    "y++",
    "x = a[b] + f(c)",
    "x = a?[b] + f(c)",
    "x = a[b] + f?(c)",
    "x = a[c] + g(c)",
    "local y = a + b",
    "let y = a + b",
    "local z = a + b",
    "local t = {p = a, q = 1}",
    "local t = {p = a, q = 2}",
    "local t = {r = a, q = 1}",
    "class C { p = 1 }",
    "class C { static p = 1 }",
    "class D { p = 1 }",
    "enum E { A = 1, B }",
    "enum E { A = 2, B }",
    "enum E { A = 1, B = 2 }",
    "enum F { A = 1, C }",
    "local f = function(p) { return p }",
    "local f = function(q) { return p }",
    "local f = function(p = 1) { return p }",
    "local f = function(p = 2.0) { return p }",
};

TEST(DuplicateFunctionsTest, EachAttributeIsComparedAsTheFullPairLoopCompares)
{
  std::mt19937 random(11);
  std::set<int> kinds;
  for (int round = 0; round < 12; round++)
  {
    // Some rounds hold more than 32 functions of one shape.
    int count = 8 + int(random() % 48);
    std::string source;
    for (int i = 0; i < count; i++)
      source += "function f" + std::to_string(i) +
                "(a, b, c) {\n  local x = a + b * c\n  local y = 0\n  if (x > 1)\n    y = f(x, a, b) + g(c, a.z)\n  " +
                VARIANT_LINES[random() % std::size(VARIANT_LINES)] + "\n  return [x, y, a.w]\n}\n";
    expect_full_pair_loop(source, round, kinds);
  }
  EXPECT_EQ(kinds, (std::set<int>{255, 258}));
}

// Expressions of one or a few shapes that differ in one attribute each.
const char *const VARIANT_VALUES[] = {
    "1",    "2",     "1.0",  "\"s\"", "\"a text longer than any the parser shares\"",
    "null", "true",  "x.y",  "x.z",   "x?.y",
    "x[y]", "x?[y]", "f(x)", "f?(x)", "g(x)",
    "x++",  "++x",   "x--",  "-x",    "!x",
};

TEST(DuplicateAssignedExpressionsTest, PairsMatchTheFullPairLoop)
{
  std::mt19937 random(5);
  std::set<int> kinds;
  for (int round = 0; round < 12; round++)
  {
    int count = 8 + int(random() % 48);
    std::string source;
    for (int i = 0; i < count; i++)
      source += "t.v" + std::to_string(i) + " <- a.get(b, c, d).value(b, c, d) + a.get(b, c, d).other(b, c, d) + " +
                VARIANT_VALUES[random() % std::size(VARIANT_VALUES)] + "\n";
    Tree tree(source);
    ASSERT_NE(tree.root, nullptr);
    CheckerVisitor checker(tree.context.get());
    checker.checkDuplicateAssignedExpressions(tree.root);
    std::vector<std::pair<int, int>> got; // id, line of the later
    for (const analyzertest::Finding &f : tree.findings)
      got.emplace_back(f.id, f.line);
    // Every qualifying value against every later one.
    std::vector<std::pair<int, int>> expected;
    const int32_t t = checker.assignComplexityThreshold, divisor = checker.assignSimilarityDivisor;
    std::vector<const Expr *> values;
    for (uint32_t i = 0; i < tree.root->statements.size(); i++)
      values.push_back(static_cast<const BinExpr *>(tree.expression(i))->right);
    for (size_t i = 0; i < values.size(); i++)
    {
      if (computeComplexity(values[i], t) < t)
        continue;
      for (size_t j = i + 1; j < values.size(); j++)
      {
        int32_t d = computeDistance(ASSIGNED_DISTANCE_COSTS, values[i], values[j]);
        if (d == 0)
          expected.emplace_back(257, int(j) + 1);
        else if (d <= 2 && d <= computeComplexity(values[i], 2 * divisor) / divisor)
          expected.emplace_back(259, int(j) + 1);
      }
    }
    EXPECT_EQ(got, expected) << "round " << round;
    for (const auto &g : got)
      kinds.insert(g.first);
  }
  EXPECT_EQ(kinds, (std::set<int>{257, 259}));
}
} // namespace
