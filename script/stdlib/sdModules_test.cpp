/*
 * Drives the module manager through whole scripts written to a temporary directory, and compares
 * the rendered exports, the error text and the VM's printed output. The location tests run one set
 * of fixture modules from the base path, a named mount and a packed image. The table of edge cases
 * covers lookup, caching, persisted state and import errors, and the host tests cover the native
 * registry, the predicate, unloading and reloading. A manager keeps the modules it has loaded, so
 * a test that needs a body to run again must reload it or start a new manager.
 */
#include "script/stdlib/sdModules.h"

#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/vromfsTestImage.h"
#include "script/stdlib/sdModulesTestUtil.h"

#include <fstream>
#include <sstream>

namespace
{
using sdmodulestest::ModulesFixture;
using sdmodulestest::render;

std::string fixture_text(const std::string &name)
{
  return testutil::read_file(testutil::source_dir() + "/testdata/marlet/modules/" + name);
}

// helper.mrl exists both in lib/ and next to main.mrl; the expected result names the one in lib/,
// so picking the other would fail the test.
const char *const LOCATED_FIXTURES[] = {"main.mrl", "lib/util.mrl", "lib/helper.mrl", "helper.mrl"};

// The fixture modules run from three places: the base path itself, a named mount and a
// packed image held in memory. top.mrl always sits in the base path, so the plain try
// of every location goes through the base paths.
class ModulesLocationTest : public ModulesFixture, public ::testing::WithParamInterface<const char *>
{
protected:
  std::unique_ptr<VromfsImage, vromfs_test::ImageDeleter> image;

  void TearDown() override
  {
    // The manager and VM go first, while the files they were loaded from can still be reached.
    // Unmounting comes before the image member is freed with the fixture.
    ModulesFixture::TearDown();
    if (image)
      remove_vromfs(image.get());
    set_named_mount("mods", nullptr);
  }
};

TEST_P(ModulesLocationTest, MainModuleRunsWithSiblingsStateAndImports)
{
  // A std::string makes the comparisons below go by text; the parameter itself is a char pointer.
  // A value other than base or mount takes the image branch.
  std::string where = GetParam();
  put("top.mrl", fixture_text("top.mrl"));
  std::string entry;
  if (where == "base")
  {
    for (const char *f : LOCATED_FIXTURES)
      put(f, fixture_text(f));
    entry = "main.mrl";
  }
  else if (where == "mount")
  {
    // Mount folders are found under the base paths like any other name.
    for (const char *f : LOCATED_FIXTURES)
      put(std::string("mounted/") + f, fixture_text(f));
    set_named_mount("mods", "mounted");
    entry = "%mods/main.mrl";
  }
  else
  {
    std::map<std::string, std::string> files;
    for (const char *f : LOCATED_FIXTURES)
      files[std::string("img/") + f] = fixture_text(f);
    image.reset(vromfs_test::make_image(files));
    add_vromfs(image.get());
    entry = "img/main.mrl";
  }
  std::string result = require(entry, true, "__main__");
  std::string util = where == "image" ? "img/lib/util.mrl" : "lib/util.mrl";
  // The keys come out sorted, so where is last, and its value differs by location. Cutting 8
  // characters after the start of the match keeps the text up to and including "where = "; the
  // next check looks at the path alone.
  EXPECT_EQ(result.substr(0, result.rfind("where = ") + 8),
            "{helper = \"lib/helper.mrl, beside the requester\", loads = 1, name = \"__main__\", runs = 1, "
            "same = true, top = \"top.mrl at the top\", value = 42, where = ")
      << result;
  EXPECT_NE(result.find(util + "\"}"), std::string::npos) << result;
  std::vector<std::string> loaded;
  mods->getLoadedModuleNames(loaded);
  ASSERT_EQ(loaded.size(), 4u); // lib/helper, top, util and main, none twice
  EXPECT_EQ(mods->findModule(loaded.back().c_str())->moduleName, "__main__");
  EXPECT_EQ(output(), "");
}

INSTANTIATE_TEST_SUITE_P(Locations, ModulesLocationTest, ::testing::Values("base", "mount", "image"));
} // namespace

namespace
{
// One request over files written to the base path: the rendered exports or the error
// text, and a piece the VM's error output must hold ("" for none at all).
struct RequireCase
{
  const char *label;
  std::vector<std::pair<std::string, std::string>> files;
  const char *request;
  bool mustExist;
  // Compared in full, with the temporary directory written as $D. A string result carries quotes
  // because render adds them, while a failed request starts with ERROR: and has none around it.
  std::string expected;
  std::string printedPiece;
};

class ModulesRequireTest : public ModulesFixture
{
protected:
  // Files are written first and the captured output is cleared just before the request, so only
  // what this request prints is judged. An empty printedPiece demands no output at all; another
  // value need only occur somewhere in it.
  void check(const RequireCase &c)
  {
    SCOPED_TRACE(c.label);
    for (const auto &f : c.files)
      put(f.first, f.second);
    sdmodulestest::printed().clear();
    EXPECT_EQ(require(c.request, c.mustExist), c.expected);
    if (c.printedPiece.empty())
      EXPECT_EQ(output(), "");
    else
      EXPECT_NE(output().find(c.printedPiece), std::string::npos) << output();
  }
};

const std::string BOM = "\xEF\xBB\xBF";

// Positions in the expected messages count lines from 1 and columns from 0: in from "ib.mrl"
// import x the x has 21 characters before it, hence 1:21, and the longer name five.mrl moves the
// position to 1:23. An uncaught error at run time leaves its detail in the printed output, while a
// failed import nests the whole chain in the error text.
TEST_F(ModulesRequireTest, EdgeCases)
{
  // Rows share one directory and one VM, and files of earlier rows stay on disk, so a name
  // expected to be missing, such as nope.mrl, must not be written by another row. In the row with
  // 1 and 1.0 both values render as 1, so the result shows only that the import was accepted.
  const RequireCase cases[] = {
      {"a byte order mark is skipped", {{"bom.mrl", BOM + "return [__name__, 5]"}}, "bom.mrl", true, "[\"$D/bom.mrl\", 5]", ""},
      {"the same file under two spellings runs once",
       {{"once.mrl", "local a = require(\"dir/x.mrl\")\nlocal b = require(\"dir/../dir/./x.mrl\")\nreturn [a == b, "
                     "a.runs.n]"},
        {"dir/x.mrl", "local r = persist(\"r\", function() { return {n = 0} })\nr.n++\nreturn {runs = r}"}},
       "once.mrl",
       true,
       "[true, 1]",
       ""},
      {"circular require",
       {{"ca.mrl", "return require(\"cb.mrl\")"}, {"cb.mrl", "return require(\"ca.mrl\")"}},
       "ca.mrl",
       true,
       "ERROR: Failed to run script ca.mrl ($D/ca.mrl)",
       "AN ERROR HAS OCCURRED [Required script ca.mrl ($D/ca.mrl) is currently being executed, possible circular "
       "require() call.\nrequire() stack:\n * $D/ca.mrl\n * $D/cb.mrl]"},
      {"an import of the importer",
       {{"ia.mrl", "from \"ib.mrl\" import x\nreturn x"}, {"ib.mrl", "from \"ia.mrl\" import y\nreturn {x = y}"}},
       "ia.mrl",
       true,
       "ERROR: Failed to compile file ia.mrl ($D/ia.mrl): Import error at $D/ia.mrl:1:21: Failed to compile file "
       "ib.mrl ($D/ib.mrl): Import error at $D/ib.mrl:1:21: Required script ia.mrl ($D/ia.mrl) is currently being "
       "executed, possible circular require() call.\nrequire() stack:\n * $D/ia.mrl\n * $D/ib.mrl",
       ""},
      {"relative first, then plain",
       {{"sub/a.mrl", "return [require(\"b.mrl\"), require(\"c.mrl\")]"},
        {"sub/b.mrl", "return \"sub/b\""},
        {"b.mrl", "return \"top b\""},
        {"c.mrl", "return \"top c\""}},
       "sub/a.mrl",
       true,
       "[\"sub/b\", \"top c\"]",
       ""},
      {"a missing optional module is null, a required one an error",
       {{"opt.mrl", "local msg = null\ntry { require(\"nope.mrl\") } catch (e) { msg = e }\n"
                    "return [require_optional(\"nope.mrl\"), msg]"}},
       "opt.mrl",
       true,
       "[null, \"Script file nope.mrl (nope.mrl) not found\"]",
       ""},
      {"an unregistered native name",
       {{"nat.mrl", "local msg = null\ntry { require(\"mathx\") } catch (e) { msg = e }\n"
                    "return [require_optional(\"mathx\"), msg, require(\"types\") != null]"}},
       "nat.mrl",
       true,
       "[null, \"Script module 'mathx' not found\", true]",
       ""},
      {"a missing top module, optional", {}, "absent.mrl", false, "null", ""},
      {"a missing top module, required", {}, "absent.mrl", true, "ERROR: Script file absent.mrl (absent.mrl) not found", ""},
      {"persist runs its initializer once",
       {{"p.mrl", "local n = {calls = 0}\nlocal a = persist(\"k\", function() { n.calls++; return [] })\n"
                  "local b = persist(\"k\", function() { n.calls++; return [] })\nreturn [a == b, n.calls]"}},
       "p.mrl",
       true,
       "[true, 1]",
       ""},
      {"persist refuses an immutable value",
       {{"pi.mrl", "local msg = null\ntry { persist(\"key\", function() { return 5 }) } catch (e) { msg = e }\n"
                   "return msg"}},
       "pi.mrl",
       true,
       "\"Persist 'key' is not mutable, probably an error\"",
       ""},
      {"persist with a failing initializer",
       {{"pf.mrl", "local msg = null\ntry { persist(\"key\", function() { throw \"x\" }) } catch (e) { msg = e }\n"
                   "return msg"}},
       "pf.mrl",
       true,
       "\"Failed to call initializer\"",
       "Failed to call sdirozez function"},
      {"keepref hands its value back", {{"kr.mrl", "local t = {}\nreturn keepref(t) == t"}}, "kr.mrl", true, "true", ""},
      {"the module's names",
       {{"names.mrl", "return [__name__, __filename__, __static_analysis__]"}},
       "names.mrl",
       true,
       "[\"$D/names.mrl\", \"$D/names.mrl\", false]",
       ""},
      {"a duplicate import of an equal value",
       {{"dup.mrl", "from \"d1.mrl\" import a\nfrom \"d2.mrl\" import a\nreturn a"},
        {"d1.mrl", "return {a = 1}"},
        {"d2.mrl", "return {a = 1.0}"}},
       "dup.mrl",
       true,
       "1",
       ""},
      {"a duplicate import of another value",
       {{"dup2.mrl", "from \"e1.mrl\" import a\nfrom \"e2.mrl\" import a\nreturn a"},
        {"e1.mrl", "return {a = 1}"},
        {"e2.mrl", "return {a = 2}"}},
       "dup2.mrl",
       true,
       "ERROR: Failed to compile file dup2.mrl ($D/dup2.mrl): $D/dup2.mrl:2:21: Duplicate field 'a' in imported bindings",
       ""},
      {"a star import of a clashing name",
       {{"star.mrl", "from \"e1.mrl\" import a\nfrom \"e2.mrl\" import *\nreturn a"},
        {"e1.mrl", "return {a = 1}"},
        {"e2.mrl", "return {a = 2}"}},
       "star.mrl",
       true,
       "ERROR: Failed to compile file star.mrl ($D/star.mrl): $D/star.mrl:2: Duplicate field 'a' in imported bindings",
       ""},
      {"an import of a missing field",
       {{"nf.mrl", "from \"e1.mrl\" import zz\nreturn zz"}, {"e1.mrl", "return {a = 1}"}},
       "nf.mrl",
       true,
       "ERROR: Failed to compile file nf.mrl ($D/nf.mrl): $D/nf.mrl:1:21 no field 'zz' in module 'e1.mrl' exports",
       ""},
      {"names from a module that returns no table",
       {{"nt.mrl", "from \"five.mrl\" import a\nreturn a"}, {"five.mrl", "return 5"}},
       "nt.mrl",
       true,
       "ERROR: Failed to compile file nt.mrl ($D/nt.mrl): $D/nt.mrl:1:23: module 'five.mrl' export is not a table or "
       "class",
       ""},
      {"a whole module under its name and an alias",
       {{"im.mrl", "import \"types\"\nimport \"e1.mrl\" as e\nfrom \"e1.mrl\" import a as b\nreturn [b, e.a, "
                   "types != null]"},
        {"e1.mrl", "return {a = 1}"}},
       "im.mrl",
       true,
       "[1, 1, true]",
       ""},
      {"an alias hides the original name",
       {{"al.mrl", "from \"e1.mrl\" import a as b\nreturn a"}, {"e1.mrl", "return {a = 1}"}},
       "al.mrl",
       true,
       "ERROR: Failed to compile file al.mrl ($D/al.mrl)",
       "Unknown variable [a]\n$D/al.mrl:2:7\n"},
      {"a module body error",
       {{"boom.mrl", "local token = \"abc\"\nthrow \"boom\""}},
       "boom.mrl",
       true,
       "ERROR: Failed to run script boom.mrl ($D/boom.mrl)",
       "AN ERROR HAS OCCURRED [boom]"},
  };
  for (const RequireCase &c : cases)
  {
    check(c);
    // Each case starts from a fresh manager, so cached modules do not leak between rows.
    delete mods;
    mods = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  }
}
} // namespace

namespace
{
using sdmodulestest::render;

class ModulesHostTest : public ModulesFixture
{
protected:
  // Runs a small script outside the manager and returns its value. The pushed null is the call's
  // this, counted as its one argument. Afterwards closure and result are on the stack, so the
  // result is taken before both are popped; popping one would leave the closure behind.
  Sdbind::Object table(const char *source)
  {
    EXPECT_EQ(svm_compile_source(vm, source, -1, "t.mrl", true, nullptr), 0);
    svm_push_null(vm);
    EXPECT_EQ(svm_call_closure(vm, 1, true, true), 0);
    Sdbind::Object r = Sdbind::Object::fromStack(vm, -1);
    svm_pop(vm, 2);
    return r;
  }
};

bool refuse_all(SdModules *, const char *)
{
  return false;
}

// The first registration of a name wins: a second alpha returns false and the stored object is
// still a. Empty and null names are refused, and alph shows that a prefix does not match.
TEST_F(ModulesHostTest, RegistryKeepsByteOrderAndFirstRegistration)
{
  Sdbind::Object a = table("return {v = 1}"), b = table("return {v = 2}");
  EXPECT_TRUE(mods->addNativeModule("alpha", a, "first doc"));
  EXPECT_TRUE(mods->addNativeModule("Zed", b));
  EXPECT_FALSE(mods->addNativeModule("", b));
  EXPECT_FALSE(mods->addNativeModule(nullptr, b));
  EXPECT_FALSE(mods->addNativeModule("alpha", b, "second doc"));
  ASSERT_NE(mods->findNativeModule("alpha"), nullptr);
  EXPECT_EQ(mods->findNativeModule("alpha")->getHandle().raw, a.getHandle().raw);
  EXPECT_EQ(mods->findNativeModule("alph"), nullptr);
  // Byte order puts upper case first: Z is 0x5A and a is 0x61. modules and types are present
  // without being added here.
  EXPECT_EQ(render(vm, mods->listNativeModuleNames().getHandle()), "[\"Zed\", \"alpha\", \"modules\", \"types\"]");
  // The list ignores the predicate, which refuses everything else.
  mods->isModuleAllowed = refuse_all;
  put("list.mrl", "return require(\"marlet.native_modules\")");
  mods->isModuleAllowed = nullptr;
  put("list2.mrl", "local names = require(\"marlet.native_modules\")\nlocal msg = null\n"
                   "try { require(\"alpha\") } catch (e) { msg = e }\nreturn [names.len(), msg]");
  EXPECT_EQ(require("list.mrl"), "[\"Zed\", \"alpha\", \"modules\", \"types\"]");
  mods->isModuleAllowed = refuse_all;
  Sdbind::Object exports;
  std::string error;
  // The predicate covers the top request too, so list2.mrl is turned away before its body can run.
  EXPECT_FALSE(mods->requireModule("list2.mrl", true, nullptr, exports, error));
  EXPECT_EQ(error, "Module 'list2.mrl' is forbidden");
}

bool refuse_alpha(SdModules *, const char *name)
{
  return strcmp(name, "alpha") != 0;
}

// alpha is never registered in this test, yet the answer is forbidden and not a missing module:
// the predicate decides before the registry does. An import reports it as a compile error with a
// position, while require throws a message the script can catch.
TEST_F(ModulesHostTest, ForbiddenImport)
{
  mods->isModuleAllowed = refuse_alpha;
  put("fi.mrl", "from \"alpha\" import v\nreturn v");
  EXPECT_EQ(require("fi.mrl"), "ERROR: Failed to compile file fi.mrl ($D/fi.mrl): $D/fi.mrl:1:20: Module 'alpha' is "
                               "forbidden");
  mods->isModuleAllowed = nullptr;
  put("f.mrl", "local msg = null\ntry { require(\"alpha\") } catch (e) { msg = e }\nreturn msg");
  mods->isModuleAllowed = refuse_alpha;
  EXPECT_EQ(require("f.mrl"), "\"Module 'alpha' is forbidden\"");
}

// A failed compile must leave no entry behind, or the second request would meet the broken module
// again instead of reading the corrected file.
TEST_F(ModulesHostTest, FailedCompileIsNotCached)
{
  put("fix.mrl", "return (");
  EXPECT_EQ(require("fix.mrl"), "ERROR: Failed to compile file fix.mrl ($D/fix.mrl)");
  EXPECT_NE(output().find("$D/fix.mrl:1:"), std::string::npos) << output();
  put("fix.mrl", "return 7");
  EXPECT_EQ(require("fix.mrl"), "7");
}

// The function one is registered twice and must run once. A handler with no parameter is accepted;
// the one with a and b is refused, its count of 3 being this plus the two.
TEST_F(ModulesHostTest, UnloadHandlersRegisterOnceAndRunInOrder)
{
  put("u.mrl", "let { on_module_unload } = require(\"modules\")\n"
               "let log = persist(\"log\", function() { return [] })\n"
               "let one = function(closing) { log.append(closing ? \"closing\" : \"reload\") }\n"
               "on_module_unload(one)\n"
               "on_module_unload(one)\n"
               "on_module_unload(function() { log.append(\"no argument\") })\n"
               "local msg = null\n"
               "try { on_module_unload(function(a, b) {}) } catch (e) { msg = e }\n"
               "return [log, msg]");
  EXPECT_EQ(require("u.mrl"), "[[], \"Function accepts 'this' + optional argument, but provided function requires 3 "
                              "args\"]");
  // Taken before unloading, while the module can still be found by its full path. It leads to the
  // same array the handlers append to, so the later checks see their entries.
  Sdbind::Object log = mods->findModule(dir.file("u.mrl").c_str())->stateStorage;
  mods->unloadModules(false);
  EXPECT_EQ(render(vm, log.getHandle()), "{log = [\"reload\", \"no argument\"]}");
  mods->unloadModules(true); // the handlers were cleared
  EXPECT_EQ(render(vm, log.getHandle()), "{log = [\"reload\", \"no argument\"]}");
}

// n counts the runs of the body on one persisted table: the first require gives 1, reloadAll 2,
// the second reloadAll 3 although two.mrl fails in it, and reloadModule 4. A plain require in
// between returns the cached value and leaves n alone.
TEST_F(ModulesHostTest, ReloadAllKeepsPersistedStateAndReportsFailures)
{
  put("one.mrl", "let s = persist(\"s\", function() { return {n = 0} })\ns.n++\nreturn s");
  put("two.mrl", "return 2");
  EXPECT_EQ(require("one.mrl"), "{n = 1}");
  EXPECT_EQ(require("two.mrl"), "2");
  std::string error;
  EXPECT_TRUE(mods->reloadAll(error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(require("one.mrl"), "{n = 2}"); // the state survived, the body ran again
  put("two.mrl", "return (");
  EXPECT_FALSE(mods->reloadAll(error));
  // The reload asks for the module by its resolved name, so the path stands where a first request
  // shows the short name, and the entry ends with a line break.
  EXPECT_EQ(sdmodulestest::replace_all(error, dir.path(), "$D"), "$D/two.mrl: Failed to compile file $D/two.mrl ($D/two.mrl)\n");
  std::vector<std::string> loaded;
  mods->getLoadedModuleNames(loaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], dir.file("one.mrl"));
  EXPECT_EQ(require("one.mrl"), "{n = 3}");
  Sdbind::Object exports;
  EXPECT_TRUE(mods->reloadModule("one.mrl", true, "renamed", exports, error));
  EXPECT_EQ(render(vm, exports.getHandle()), "{n = 4}");
  EXPECT_EQ(mods->findModule(dir.file("one.mrl").c_str())->moduleName, "renamed");
}

TEST_F(ModulesHostTest, DestroyingTheManagerRunsHandlersAsClosing)
{
  put("c.mrl", "let { on_module_unload } = require(\"modules\")\nlet seen = keepref([])\n"
               "on_module_unload(function(closing) { seen.append(closing) })\nreturn seen");
  // Keeps the array reachable after the manager is gone; the VM must still be alive at the check,
  // since the array belongs to it.
  Sdbind::Object exports;
  std::string error;
  ASSERT_TRUE(mods->requireModule("c.mrl", true, nullptr, exports, error)) << error;
  delete mods;
  // TearDown deletes whatever mods holds, so the freed address must not stay in it.
  mods = nullptr;
  EXPECT_EQ(render(vm, exports.getHandle()), "[true]");
  mods = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
}

TEST_F(ModulesHostTest, ModulesLibraryListsNativeNames)
{
  put("m.mrl", "let m = require(\"modules\")\nm.reset_static_memos()\nreturn m.get_native_module_names()");
  EXPECT_EQ(require("m.mrl"), "[\"modules\", \"types\"]");
}

// The standard registrars: each module once; "io" brings "iostream" along when it is
// missing, and a module script uses the libraries through require and import.
TEST_F(ModulesHostTest, StandardRegistrarsServeRequireAndImport)
{
  // Order matters: registerIoLib runs while iostream is missing and adds both. After that iostream
  // counts as a duplicate, and so does a second io.
  EXPECT_TRUE(mods->registerIoLib());
  EXPECT_NE(mods->findNativeModule("iostream"), nullptr);
  EXPECT_FALSE(mods->registerIoStreamLib());
  EXPECT_FALSE(mods->registerIoLib());
  EXPECT_TRUE(mods->registerMathLib() && mods->registerStringLib() && mods->registerSystemLib() && mods->registerDateTimeLib() &&
              mods->registerDebugLib());
  EXPECT_FALSE(mods->registerMathLib());
  put("m.mrl", "from \"string\" import format\n"
               "from \"math\" import max\n"
               "let ios = require(\"iostream\")\n"
               "let b = ios.blob()\n"
               "b.writestring(\"abc\")\n"
               "return [format(\"%d-%s\", max(2, 7), \"x\"), b.len(), typeof require(\"io\").file,\n"
               "  typeof require(\"datetime\").date, typeof require(\"system\").getenv,\n"
               "  typeof require(\"debug\").getlocals]");
  EXPECT_EQ(require("m.mrl"), "[\"7-x\", 3, \"class\", \"function\", \"function\", \"function\"]");
  put("n.mrl", "return require(\"modules\").get_native_module_names()");
  // Nine names: the seven registered above, iostream included, plus modules and types.
  EXPECT_EQ(require("n.mrl"), "[\"datetime\", \"debug\", \"io\", \"iostream\", \"math\", \"modules\", "
                              "\"string\", \"system\", \"types\"]");
}
} // namespace

namespace
{
struct HookLog
{
  std::vector<std::string> calls;
};

TEST_F(ModulesFixture, CompileHooksRunInOrderAndAnalysisSwitchIsBound)
{
  HookLog log;
  // beforeCompile gets no user pointer, and a lambda without captures cannot reach an ordinary
  // local variable; a static one needs no capture. The other two hooks get the log through
  // hookUserPointer.
  static HookLog *current = nullptr;
  current = &log;
  mods->hookUserPointer = &log;
  // The second argument must contain h.mrl for the entry to match; another text would be logged
  // whole and fail the comparison.
  mods->beforeCompile = [](SDVM *, const char *source)
  { current->calls.push_back(std::string("before ") + (strstr(source, "h.mrl") ? "h.mrl" : source)); };
  mods->onAstReady = [](SDVM *, SDCompilation::AstHolder *ast, void *user)
  { static_cast<HookLog *>(user)->calls.push_back(ast ? "ast" : "no ast"); };
  mods->onCompiled = [](SDVM *, const tagSDObject &closure, void *user)
  { static_cast<HookLog *>(user)->calls.push_back(closure.type == SDTYPE_CLOSURE ? "closure" : "other"); };
  // Set before the request, since the script sees the switch as __static_analysis__; the table row
  // that leaves it alone expects false.
  mods->doStaticAnalysis = true;
  put("h.mrl", "return __static_analysis__");
  EXPECT_EQ(require("h.mrl"), "true");
  // One compile gives one call of each hook: before compiling, with the syntax tree, then with the
  // finished closure.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"before h.mrl", "ast", "closure"}));
  // log is a local, so the static pointer must not outlive it.
  current = nullptr;
}

TEST_F(ModulesFixture, KeeprefWithoutValueIsRefused)
{
  put("k.mrl", "local msg = null\ntry { keepref() } catch (e) { msg = e }\nreturn msg");
  // The quotes belong to the rendering: the caught message is the module's string result.
  EXPECT_EQ(require("k.mrl"), "\"keepref() expects the value to keep\"");
}
} // namespace
