// The headless HTML engine's styles on arbitrary text: the input's first part is a style
// sheet, the second a style attribute, the third runtime declarations set one by one;
// the page is styled and laid out, and declarations written back as text read back
// the same.
#include "platform/sciter/cssSelector.h"
#include "platform/sciter/sciterApi.h"
#include "platform/sciter/utf16Text.h"

#include <stdlib.h>

#include <string>

namespace
{
// The input split at its first two NUL bytes.
void split(const std::string &in, std::string &sheet, std::string &inline_, std::string &runtime)
{
  size_t a = in.find('\0');
  sheet = in.substr(0, a);
  if (a == std::string::npos)
    return;
  size_t b = in.find('\0', a + 1);
  inline_ = in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos)
    runtime = in.substr(b + 1);
}

std::string escaped(const std::string &text)
{
  std::string out;
  for (char c : text)
    out += c == '"'   ? std::string("&quot;")
           : c == '&' ? std::string("&amp;")
           : c == '<' ? std::string("&lt;")
                      : std::string(1, c);
  return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string sheet, inline_, runtime;
  split(std::string(reinterpret_cast<const char *>(data), size), sheet, inline_, runtime);

  // Declarations written as text parse back to the same list.
  CssDeclarations decls = css_parse_declarations(inline_);
  if (css_parse_declarations(css_declarations_text(decls)) != decls)
    abort();
  css_parse_sheet(sheet, 0);

  ISciterAPI &api = *SciterAPI();
  SciterRect frame{0, 0, 640, 480};
  HWINDOW w = api.SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
  std::string page = "<html><head><style>" + sheet + "</style></head><body><div id=\"a\" class=\"k\" style=\"" +
                     escaped(inline_) + "\"><p>text</p><span id=\"b\">x</span></div></body></html>";
  api.SciterLoadHtml(w, reinterpret_cast<const uint8_t *>(page.data()), uint32_t(page.size()), nullptr);
  HELEMENT root = nullptr;
  api.SciterGetRootElement(w, &root);
  HELEMENT target = nullptr;
  api.SciterSelectElements(
      root, "#a",
      [](HELEMENT e, void *p) -> BOOL
      {
        *static_cast<HELEMENT *>(p) = e;
        return 1;
      },
      &target);
  if (target)
  {
    for (const auto &[name, value] : css_parse_declarations(runtime))
    {
      std::u16string v = utf8_to_utf16(value);
      api.SciterSetStyleAttribute(target, name.c_str(), v.c_str());
      api.SciterGetStyleAttribute(
          target, name.c_str(), [](const char16_t *, uint32_t, void *) {}, nullptr);
    }
    for (const char *name : {"display", "width", "height", "margin", "padding", "behavior", "color"})
      api.SciterGetStyleAttribute(
          target, name, [](const char16_t *, uint32_t, void *) {}, nullptr);
    SciterRect box{};
    api.SciterGetElementLocation(target, &box, ROOT_RELATIVE_CONTENT_BOX);
  }
  api.SciterGetMinHeight(w, api.SciterGetMinWidth(w));
  api.TestCloseWindow(w);
  return 0;
}
