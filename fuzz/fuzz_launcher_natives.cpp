// Calls the launcher natives that leave nothing behind (paths, resource reads, texts,
// environment and locale questions) through the script machine, with argument kinds,
// counts and values taken from the input. A wrong kind or count must be a script
// error; an accepted call must answer within its contract (a normalised path, a
// two-letter country, a number). Also feeds formatStringListText.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherNatives.h"
#include "prog/engine/osApiWrappers/mainThread.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
struct Reader
{
  const uint8_t *data;
  size_t size;
  uint8_t byte() { return size ? (size--, *data++) : 0; }
  std::string text()
  {
    size_t n = byte() % 32;
    n = n < size ? n : size;
    std::string s(reinterpret_cast<const char *>(data), n);
    data += n;
    size -= n;
    return s;
  }
};

const char *const NATIVES[] = {
    "makeFullPath",
    "isFullPath",
    "getResource",
    "doesResourceExist",
    "getResourceLocalized",
    "getGameDir",
    "getSystemLocation",
    "getSystemLang",
    "getSystemSubLang",
    "getDefaultLanguage",
    "is_launched_from_steam",
    "get_steam_appid",
    "getGpuNameUnderscore",
    "getTimeDiff",
    "haveSSE41",
    "isNvidia",
    "dllExportExist",
    "getEpicToken",
    "isBackground",
    "getUninstallGameFlag",
};

FileManager *files = nullptr;

SDVM *machine()
{
  static SDVM *vm = []
  {
    mark_main_thread();
    // The locale natives fall back to these when an input sets no LC_ALL; the machine's own
    // values would make a run differ from one shell to the next.
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    SDVM *m = svm_create_vm(1024);
    static FileManager fm(false, true);
    files = &fm;
    char folder[] = "/tmp/fuzz_launcher_natives_XXXXXX";
    check(mkdtemp(folder) != nullptr);
    const std::string page = std::string(folder) + "/page.html", empty = std::string(folder) + "/empty.txt";
    FILE *f = fopen(page.c_str(), "wb");
    check(f && fputs("<p>@loc:title@ @loc:open</p>", f) >= 0 && fclose(f) == 0);
    f = fopen(empty.c_str(), "wb");
    check(f && fclose(f) == 0);
    check(fm.mountFolder("res", KePath(folder)));
    remove(page.c_str());
    remove(empty.c_str());
    rmdir(folder);
    launcherNativeHooks.fileSystem = [] { return files; };
    launcherNativeHooks.bundleResources = [] { return KePath("/nonexistent/Launcher.app/Contents/Resources"); };
    setBundleBranding("Game.app", "game", "r");
    check(registerLauncherNatives(m));
    return m;
  }();
  return vm;
}

void pushArgument(SDVM *vm, Reader &in)
{
  switch (in.byte() % 7)
  {
  case 0:
  case 1:
  {
    std::string s = in.text();
    svm_push_string(vm, s.data(), int64_t(s.size()));
    break;
  }
  case 2: svm_push_int(vm, int64_t(int8_t(in.byte())) * 100003); break;
  case 3: svm_push_float(vm, float(int8_t(in.byte())) / 3.0f); break;
  case 4: svm_push_bool(vm, in.byte() & 1); break;
  case 5: svm_push_null(vm); break;
  default: svm_create_table(vm); break;
  }
}

// A normalised path: no doubled "/", no "." component, no trailing "/" (but "/"),
// and no ".." after a named component.
void checkNormalised(const std::string &path)
{
  check(path.find("//") == std::string::npos);
  check(path.size() <= 1 || path.back() != '/');
  bool named = false;
  size_t start = 0;
  while (start <= path.size())
  {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(start, end - start);
    check(part != ".");
    if (part == "..")
      check(!named);
    else if (!part.empty())
      named = true;
    start = end + 1;
  }
}

struct Names : StringList
{
  std::vector<std::string> names;
  uint32_t count() const override { return uint32_t(names.size()); }
  const char *at(uint32_t i) const override { return names[i].c_str(); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  SDVM *vm = machine();
  Reader in{data, size};
  const uint8_t mode = in.byte();
  if (mode % 5 == 0)
  {
    std::string steam = in.text();
    setenv("SteamAppId", steam.c_str(), 1);
  }
  if (mode % 7 == 0)
  {
    std::string locale = in.text();
    setenv("LC_ALL", locale.c_str(), 1);
  }
  if (mode % 11 == 0)
  {
    Names list;
    for (int n = in.byte() % 9; n > 0; n--)
      list.names.push_back(in.text());
    const bool more = in.byte() & 1;
    std::string text = formatStringListText(list, more ? "and %d more" : nullptr);
    // Each shown name as its C text (cut at a zero byte), then the line of the rest.
    std::string expected;
    for (size_t i = 0; i < list.names.size() && i < 5; i++)
      expected += std::string(list.names[i].c_str()) + "\n";
    if (more && list.names.size() > 5)
      expected += "and " + std::to_string(list.names.size() - 5) + " more\n";
    check(text == expected);
  }

  const char *name = NATIVES[in.byte() % (sizeof(NATIVES) / sizeof(NATIVES[0]))];
  const int64_t top = svm_get_top(vm);
  svm_push_root_table(vm);
  svm_push_string(vm, name, -1);
  check(svm_get_slot_raw(vm, -2) == 0);
  svm_push_root_table(vm);
  const int argc = in.byte() % 4;
  bool allStrings = true;
  for (int i = 0; i < argc; i++)
  {
    pushArgument(vm, in);
    allStrings = allStrings && svm_get_type(vm, -1) == SDTYPE_STRING;
  }
  const bool ok = svm_call_closure(vm, argc + 1, true, false) == 0;
  if (ok)
  {
    const uint32_t type = svm_get_type(vm, -1);
    const char *text = nullptr;
    int64_t length = 0;
    if (type == SDTYPE_STRING)
      check(svm_get_string_with_length(vm, -1, &text, &length) == 0);
    if (strcmp(name, "makeFullPath") == 0)
    {
      check(argc == 2 && allStrings && type == SDTYPE_STRING);
      checkNormalised(std::string(text, size_t(length)));
    }
    if (strcmp(name, "getSystemLocation") == 0)
    {
      check(type == SDTYPE_STRING && length == 2);
      for (int i = 0; i < 2; i++)
        check((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9'));
    }
    if (strcmp(name, "get_steam_appid") == 0 || strcmp(name, "getTimeDiff") == 0)
      check(type == SDTYPE_INTEGER);
  }
  svm_set_top(vm, top);
  unsetenv("SteamAppId");
  unsetenv("LC_ALL");
  return 0;
}
