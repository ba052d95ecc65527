// Test helpers for the module manager: a VM with a manager over a temporary base path,
// captured error output, and a canonical rendering of script values.
#pragma once

#include "prog/engine/ioSys/basePath.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sdmodulestest
{
inline std::string &printed()
{
  static std::string text;
  return text;
}

inline void capture(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string piece(size_t(n > 0 ? n : 0) + 1, '\0');
  vsnprintf(piece.data(), piece.size(), format, args);
  va_end(args);
  piece.resize(size_t(n > 0 ? n : 0));
  printed() += piece;
}

// null, 5, 1.5, true, "s", [a, b], {k = v, ...} with keys sorted; other values by type.
inline std::string render(SDVM *vm, const tagSDObject &v)
{
  switch (v.type)
  {
  case SDTYPE_NULL:
    return "null";
  case SDTYPE_INTEGER:
    return std::to_string(v.integer);
  case SDTYPE_BOOL:
    return v.raw ? "true" : "false";
  case SDTYPE_FLOAT:
  {
    char b[32];
    snprintf(b, sizeof(b), "%g", double(float_value(v)));
    return b;
  }
  case SDTYPE_STRING:
    return std::string("\"") + svm_get_handle_string(&v) + "\"";
  case SDTYPE_ARRAY:
  case SDTYPE_TABLE:
  {
    Sdbind::Object held(vm, v);
    Sdbind::TableIterator it(held);
    Sdbind::Object key, value;
    std::vector<std::pair<std::string, std::string>> items;
    while (it.next(key, value))
      items.emplace_back(key.getType() == SDTYPE_STRING ? svm_get_handle_string(&key.getHandle())
                                                        : render(vm, key.getHandle()),
                         render(vm, value.getHandle()));
    std::string out;
    if (v.type == SDTYPE_TABLE)
      std::sort(items.begin(), items.end());
    for (auto &i : items)
      out += (out.empty() ? "" : ", ") + (v.type == SDTYPE_TABLE ? i.first + " = " : "") + i.second;
    return v.type == SDTYPE_TABLE ? "{" + out + "}" : "[" + out + "]";
  }
  default:
    return svm_get_type_name(v.type);
  }
}

inline std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

class ModulesFixture : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  SDVM *vm = nullptr;
  SdModules *mods = nullptr;

  void SetUp() override
  {
    clear_base_paths();
    add_base_path((dir.path() + "/").c_str());
    vm = svm_create_vm(1024);
    svm_set_print_functions(vm, capture, capture);
    svmstd_set_default_error_handlers(vm);
    mods = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
    printed().clear();
  }
  void TearDown() override
  {
    delete mods;
    svm_destroy_vm(vm);
    clear_base_paths();
  }

  // Writes a file under the base path ("$D" in names and texts stands for it).
  void put(const std::string &name, const std::string &text)
  {
    std::filesystem::path p(dir.file(name));
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(testutil::write_file(p.string(), text));
  }

  // The rendered exports, or "ERROR: " and the error text, with the base path as $D.
  std::string require(const std::string &name, bool mustExist = true, const char *moduleName = nullptr)
  {
    Sdbind::Object exports;
    std::string error;
    std::string out = mods->requireModule(name.c_str(), mustExist, moduleName, exports, error)
                        ? render(vm, exports.getHandle())
                        : "ERROR: " + error;
    return replace_all(out, dir.path(), "$D");
  }

  std::string output() const { return replace_all(printed(), dir.path(), "$D"); }

  // The value of a script body run in a try, with each module of `modules` required under
  // its local name first ({module name, local name} pairs), or "ERROR: " and what the body
  // throws (unquoted, as a require error reads).
  std::string runWithModules(const std::vector<std::pair<std::string, std::string>> &modules, const std::string &body)
  {
    std::string script;
    for (const auto &m : modules)
      script += "let " + m.second + " = require(\"" + m.first + "\")\n";
    script += "let body = function() {\n" + body + "\n}\ntry { return body() } catch (e) { return \"ERROR: \" + e }";
    std::string name = "case" + std::to_string(++scriptsRun) + ".mrl";
    put(name, script);
    std::string result = require(name);
    const std::string thrown = "\"ERROR: ";
    if (result.compare(0, thrown.size(), thrown) == 0)
      return result.substr(1, result.size() - 2);
    return result;
  }
  std::string runWithModule(const std::string &moduleName, const std::string &localName, const std::string &body)
  {
    return runWithModules({{moduleName, localName}}, body);
  }

private:
  int scriptsRun = 0;
};
} // namespace sdmodulestest
