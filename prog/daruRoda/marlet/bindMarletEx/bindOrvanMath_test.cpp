#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"

#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/engine/math/mathTypes.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

std::string read_text(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string case_dir()
{
  return testutil::source_dir() + "/testdata/marlet/orvan_math";
}

std::vector<std::string> case_names()
{
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(case_dir()))
    if (entry.path().extension() == ".mrl")
      names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class MathModule : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    mods->registerIoLib();
    bindmarlet::bind_orvan_math(mods);
  }
};

// Each script of testdata/marlet/orvan_math prints its cases; the printed text must equal
// the .txt beside it. Instance addresses print as ADDR.
class MathScripts : public MathModule, public ::testing::WithParamInterface<std::string>
{
};

std::string mask_addresses(std::string text)
{
  for (size_t at = 0; (at = text.find("(0x", at)) != std::string::npos;)
  {
    size_t end = text.find(')', at);
    if (end == std::string::npos)
      break;
    text.replace(at + 1, end - at - 1, "ADDR");
    at += 6;
  }
  return text;
}

TEST_P(MathScripts, PrintsExpectedText)
{
  const std::string name = GetParam();
  put(name + ".mrl", read_text(case_dir() + "/" + name + ".mrl"));
  std::string result = require(name + ".mrl");
  EXPECT_EQ(result.rfind("ERROR", 0), std::string::npos) << result;
  EXPECT_EQ(mask_addresses(output()), read_text(case_dir() + "/" + name + ".txt"));
}

// The export table: 13 classes and 11 functions under their names; each bound member with
// its parameter count (with `this`; 0 none, negative at least).
TEST_F(MathModule, ExportsAndParameterCounts)
{
  const Sdbind::Object *exports = mods->findNativeModule("orvan.math");
  ASSERT_NE(exports, nullptr);
  int classes = 0, functions = 0, total = 0;
  Sdbind::TableIterator it(*exports);
  Sdbind::Object key, value;
  while (it.next(key, value))
  {
    total++;
    classes += value.getType() == SDTYPE_CLASS;
    functions += value.getType() == SDTYPE_NATIVECLOSURE;
  }
  EXPECT_EQ(total, 24);
  EXPECT_EQ(classes, 13);
  EXPECT_EQ(functions, 11);

  struct Row
  {
    const char *owner;
    const char *member;
    int64_t params;
  };
  // (Metamethods such as "_add" are kept apart from the slots and are checked by the
  // scripts' calls instead.)
  const Row rows[] = {
      {"Point2", "lengthSq", 1},
      {"Point2", "normalize", 1},
      {"Point2", "__setstate", -1},
      {"Point2", "__getstate", -1},
      {"Point2", "constructor", 0},
      {"DPoint3", "length", 1},
      {"TMatrix", "orthonormalize", 1},
      {"TMatrix", "setcol", -3},
      {"TMatrix", "getcol", 2},
      {"TMatrix", "inverse", 1},
      {"Quat", "normalize", 1},
      {"E3DCOLOR", "__setstate", -1},
      {"Color3", "set", 4},
      {"Color4", "set", 5},
      {"CatmullRomSplineBuilder2D", "build", -2},
      {"CatmullRomSplineBuilder2D", "getRawPoint", 2},
      {"CatmullRomSplineBuilder2D", "getTotalSplineLength", 1},
      {"", "matrix_to_euler", 2},
      {"", "quat_rotation_arc", 3},
      {"", "qinterp", 4},
      {"", "cvt", 6},
      {"", "make_tm_axis", 3},
      {"", "norm_s_ang", 2},
  };
  for (const Row &r : rows)
  {
    Sdbind::Object owner = *r.owner ? exports->getSlot(r.owner) : *exports;
    // A raw read: metamethod names are class slots a script never reads as members.
    int64_t top = svm_get_top(vm);
    owner.push();
    svm_push_string(vm, r.member, -1);
    ASSERT_EQ(svm_get_slot_raw(vm, -2), 0) << r.owner << "." << r.member;
    ASSERT_EQ(svm_get_type(vm, -1), SDTYPE_NATIVECLOSURE) << r.owner << "." << r.member;
    int64_t params = 0, freeVars = 0;
    ASSERT_EQ(svm_get_closure_arity(vm, -1, &params, &freeVars), 0);
    EXPECT_EQ(params, r.params) << r.owner << "." << r.member;
    svm_set_top(vm, top);
  }
  // Members bound by offset live in the accessor tables, not as class slots.
  EXPECT_TRUE(exports->getSlot("Point3").getSlot("__getTable").getSlot("z").getType() == SDTYPE_NATIVECLOSURE);
  EXPECT_TRUE(exports->getSlot("TMatrix").getSlot("__getTable").getSlot("x").isNull());
}

// Two machines share one type tag per class; closing one leaves the other's instances
// working (ASan and LSan watch both).
TEST(MathModuleVms, TwoMachinesShareTagsAndCloseApart)
{
  SDVM *a = svm_create_vm(256);
  SDVM *b = svm_create_vm(256);
  auto *ma = new SdModules(a, new SdModulesOrvanFileAccess(true, 0));
  auto *mb = new SdModules(b, new SdModulesOrvanFileAccess(true, 0));
  bindmarlet::bind_orvan_math(ma);
  auto tag = Sdbind::ClassType<Point3>::staticData();
  bindmarlet::bind_orvan_math(mb);
  EXPECT_EQ(Sdbind::ClassType<Point3>::staticData(), tag);
  // A second registration in the same machine keeps one class.
  bindmarlet::bind_orvan_math(mb);
  Point3 value{1, 2, 3};
  ASSERT_TRUE(Sdbind::ClassType<Point3>::pushInstanceCopy(a, value));
  ASSERT_TRUE(Sdbind::ClassType<Point3>::pushInstanceCopy(b, value));
  delete ma;
  svm_destroy_vm(a);
  Point3 *kept = Sdbind::ClassType<Point3>::getInstance(b, -1, false);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->z, 3.0f);
  tag.reset();
  delete mb;
  svm_destroy_vm(b);
  EXPECT_EQ(Sdbind::ClassType<Point3>::staticData(), nullptr);

  // A machine without the module: a host push of a math value gives null, not a short stack.
  SDVM *bare = svm_create_vm(64);
  EXPECT_FALSE(Sdbind::ClassType<Point3>::pushInstanceCopy(bare, value));
  EXPECT_EQ(svm_get_top(bare), 1);
  EXPECT_EQ(svm_get_type(bare, -1), SDTYPE_NULL);
  svm_destroy_vm(bare);
}

INSTANTIATE_TEST_SUITE_P(Cases, MathScripts, ::testing::ValuesIn(case_names()), [](const auto &info) { return info.param; });
} // namespace
