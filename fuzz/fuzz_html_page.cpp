// The headless HTML engine on arbitrary input: the first line is a CSS selector,
// the rest a page; the selector's matches then get the page again as a fragment
// (at a placement taken from the input), and the page is laid out and styled.
#include "platform/sciter/sciterApi.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t eol = input.find('\n');
  std::string selector = input.substr(0, eol);
  std::string page = eol == std::string::npos ? input : input.substr(eol + 1);
  ISciterAPI &api = *SciterAPI();
  SciterRect frame{0, 0, 640, 480};
  HWINDOW w = api.SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
  api.SciterLoadHtml(w, reinterpret_cast<const uint8_t *>(page.data()), uint32_t(page.size()), nullptr);
  HELEMENT root = nullptr;
  api.SciterGetRootElement(w, &root);
  std::vector<HELEMENT> found;
  api.SciterSelectElements(
      root, selector.c_str(),
      [](HELEMENT e, void *p) -> BOOL
      {
        static_cast<std::vector<HELEMENT> *>(p)->push_back(e);
        return 0;
      },
      &found);
  if (!found.empty())
  {
    HELEMENT target = found[size / 7 % found.size()];
    api.SciterGetStyleAttribute(
        target, "display", [](const char16_t *, uint32_t, void *) {}, nullptr);
    api.SciterSetElementHtml(target, reinterpret_cast<const uint8_t *>(page.data()), uint32_t(page.size()), uint32_t(size % 4));
  }
  api.SciterGetMinHeight(w, api.SciterGetMinWidth(w));
  api.TestDumpElement(
      root, [](const char *, uint32_t, void *) {}, nullptr);
  api.TestCloseWindow(w);
  return 0;
}
