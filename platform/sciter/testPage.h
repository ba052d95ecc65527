// Test helpers for the engine's tests: a window with a page, resources served
// from a folder, and the tree dumps the oracles compare.
#pragma once

#include "platform/sciter/sciterApi.h"
#include "platform/sciter/utf16Text.h"
#include "testing/testUtil.h"

#include <string>
#include <vector>

namespace sciter_test
{
inline ISciterAPI &api()
{
  return *SciterAPI();
}

// Serves load requests from one folder (relative URIs only) and records them.
struct PageWindow
{
  HWINDOW hwnd = nullptr;
  std::string resourceDir;
  std::vector<std::string> requested;
  bool deferLoads = false; // accept requests and leave the answer to the test

  explicit PageWindow(const std::string &html, const std::string &dir = {}, int width = 800, int height = 600, bool defer = false)
      : resourceDir(dir), deferLoads(defer)
  {
    SciterRect frame{0, 0, width, height};
    hwnd = api().SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
    api().SciterSetCallback(hwnd, &PageWindow::callback, this);
    api().SciterLoadHtml(hwnd, reinterpret_cast<const uint8_t *>(html.data()), uint32_t(html.size()), nullptr);
  }
  ~PageWindow() { api().TestCloseWindow(hwnd); }
  PageWindow(const PageWindow &) = delete;
  PageWindow &operator=(const PageWindow &) = delete;

  static uint32_t callback(SCITER_CALLBACK_NOTIFICATION *n, void *param)
  {
    auto *self = static_cast<PageWindow *>(param);
    if (n->code != SC_LOAD_DATA)
      return 0;
    auto *load = static_cast<SCN_LOAD_DATA *>(n);
    std::string uri = utf16_to_utf8(load->uri);
    self->requested.push_back(uri);
    if (self->deferLoads)
      return LOAD_OK;
    if (self->resourceDir.empty())
      return LOAD_DISCARD;
    std::string bytes = testutil::read_file(self->resourceDir + "/" + uri);
    if (bytes.empty())
      return LOAD_DISCARD;
    api().SciterDataReady(n->hwnd, load->uri, reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()));
    return LOAD_OK;
  }

  HELEMENT root() const
  {
    HELEMENT r = nullptr;
    api().SciterGetRootElement(hwnd, &r);
    return r;
  }

  std::vector<HELEMENT> select(const std::string &selector, int *result = nullptr) const
  {
    std::vector<HELEMENT> out;
    int r = api().SciterSelectElements(
        root(), selector.c_str(),
        [](HELEMENT e, void *p) -> BOOL
        {
          static_cast<std::vector<HELEMENT> *>(p)->push_back(e);
          return 0;
        },
        &out);
    if (result)
      *result = r;
    return out;
  }

  HELEMENT byId(const std::string &id) const
  {
    auto found = select("[id='" + id + "']");
    return found.empty() ? nullptr : found.front();
  }
};

inline std::string dump(HELEMENT e)
{
  std::string out;
  api().TestDumpElement(
      e, [](const char *t, uint32_t n, void *p) { static_cast<std::string *>(p)->assign(t, n); }, &out);
  return out;
}

inline std::string attribute(HELEMENT e, const char *name)
{
  std::u16string out;
  api().SciterGetAttributeByNameCB(
      e, name, [](const char16_t *t, uint32_t n, void *p) { static_cast<std::u16string *>(p)->assign(t, n); }, &out);
  return utf16_to_utf8(out);
}

inline std::string style(HELEMENT e, const char *name)
{
  std::u16string out;
  api().SciterGetStyleAttribute(
      e, name, [](const char16_t *t, uint32_t n, void *p) { static_cast<std::u16string *>(p)->assign(t, n); }, &out);
  return utf16_to_utf8(out);
}

// The same dump as the engine's, made by html5lib's lxml tree of the page (or of a
// fragment parsed in a div: the dump of its nodes one level in).
inline const char *PYTHON_DUMP = R"(
import sys, html5lib
def q(s): return '"' + s.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n') + '"'
def dump(e, d, out):
    attrs = sorted(e.attrib.items())
    out.append('  ' * d + '<' + e.tag + ''.join(' %s=%s' % (k, q(v)) for k, v in attrs) + '>')
    if e.text: out.append('  ' * (d + 1) + q(e.text))
    for c in e:
        if isinstance(c.tag, str): dump(c, d + 1, out)
        if c.tail: out.append('  ' * (d + 1) + q(c.tail))
    return out
results = []
for data in sys.stdin.buffer.read().decode('utf-8').split('\0'):
    out = []
    if sys.argv[1] == 'page':
        dump(html5lib.parse(data, treebuilder='lxml', namespaceHTMLElements=False).getroot(), 0, out)
    else:
        out.append('<div>')
        for n in html5lib.parseFragment(data, container='div', treebuilder='lxml', namespaceHTMLElements=False):
            if isinstance(n, str): out.append('  ' + q(n))
            else:
                if isinstance(n.tag, str): dump(n, 1, out)
                if n.tail: out.append('  ' + q(n.tail))
    results.append(''.join(l + '\n' for l in out))
sys.stdout.write('\0'.join(results))
)";

// Runs a Python dump script over many pages in one run: the pages go to its standard
// input and its dumps come back, each separated by NUL (pages hold no NUL: the parser
// would replace it anyway).
inline std::vector<std::string> python_dumps(const char *script, const std::vector<std::string> &pages,
                                             const std::vector<std::string> &args = {})
{
  std::string input;
  for (size_t i = 0; i < pages.size(); i++)
    input += (i ? std::string(1, '\0') : std::string()) + pages[i];
  std::string out = testutil::run_python(script, args, input).out;
  std::vector<std::string> dumps;
  size_t start = 0, end;
  while ((end = out.find('\0', start)) != std::string::npos)
  {
    dumps.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  dumps.push_back(out.substr(start));
  return dumps;
}

inline std::vector<std::string> oracle_dumps(const std::vector<std::string> &pages, bool fragment = false)
{
  return python_dumps(PYTHON_DUMP, pages, {fragment ? "fragment" : "page"});
}

inline std::string oracle_dump(const std::string &html, bool fragment = false)
{
  return oracle_dumps({html}, fragment).at(0);
}
} // namespace sciter_test
