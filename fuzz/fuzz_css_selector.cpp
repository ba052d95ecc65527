// The headless HTML engine's selectors on arbitrary text, over a fixed page: a selector
// the parser takes must find, through the engine's table, exactly the elements that
// match it one by one, in document order.
#include "platform/sciter/cssSelector.h"
#include "platform/sciter/htmlTree.h"
#include "platform/sciter/sciterApi.h"

#include <stdlib.h>

#include <string>
#include <vector>

namespace
{
const char *PAGE = R"(<!DOCTYPE html><html><head><title>t</title><style>p { color: red }</style></head><body>
<div id="main" class="box wide" data-x="1"><p class="a">one <b id="b1" class="a b">two</b></p>
<ul><li>1</li><li class="sel" title="x y">2</li><li lang="en-US">3</li></ul></div>
<form><input id="c" type="checkbox" checked><select name="s"><option value="v">v</option></select></form>
<table><tr><td id="cell" class="">c</td></tr></table><div id=""></div></body></html>)";

template <class F> void walk(SciterElementNode *n, const F &f)
{
  if (n->isElement())
    f(n);
  for (SciterElementNode *c : n->children)
    walk(c, f);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static HWINDOW window = nullptr;
  ISciterAPI &api = *SciterAPI();
  if (!window)
  {
    SciterRect frame{0, 0, 640, 480};
    window = api.SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
    api.SciterLoadHtml(window, reinterpret_cast<const uint8_t *>(PAGE), uint32_t(std::string(PAGE).size()), nullptr);
  }
  std::string selector(reinterpret_cast<const char *>(data), size);
  // The table takes zero-terminated selectors.
  selector = selector.substr(0, selector.find('\0'));
  HELEMENT root = nullptr;
  api.SciterGetRootElement(window, &root);
  std::vector<HELEMENT> found;
  int r = api.SciterSelectElements(
      root, selector.c_str(),
      [](HELEMENT e, void *p) -> BOOL
      {
        static_cast<std::vector<HELEMENT> *>(p)->push_back(e);
        return 0;
      },
      &found);
  auto parsed = css_parse_selector(selector);
  if ((r == SCDOM_OK) != parsed.has_value())
    abort();
  if (!parsed)
    return 0;
  std::vector<HELEMENT> expected;
  walk(root,
       [&](SciterElementNode *n)
       {
         if (css_matches(*parsed, n))
           expected.push_back(n);
       });
  if (found != expected)
    abort();
  return 0;
}
