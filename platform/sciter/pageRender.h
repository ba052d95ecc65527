// The page's layout and drawing: a renderer's copy of the engine's tree, built
// node by node and kept in step with it, laid out at the view width and painted
// with cairo and pango. The engine's own cascade gives every element its styles;
// the renderer adds only the user-agent defaults.
#pragma once

#include <memory>
#include <stdint.h>
#include <string>

struct SciterElementNode;
typedef struct _cairo cairo_t;

// What the renderer asks of the engine while it copies, lays out and paints.
struct PageHost
{
  // The declarations the engine's cascade gives the element ("name: value; ...").
  virtual std::string cascaded_style(SciterElementNode *element) = 0;
  // The bytes of a loaded image or style resource; null while not loaded.
  virtual const std::string *resource(const std::string &uri) = 0;
  virtual ~PageHost() = default;
};

class PageRender
{
public:
  explicit PageRender(PageHost &host);
  ~PageRender();
  PageRender(const PageRender &) = delete;
  PageRender &operator=(const PageRender &) = delete;

  // Brings the copy in line with the tree under `root` (the <html> element), changing
  // only what differs; answers whether anything did.
  bool sync(SciterElementNode *root);
  // Lays the copy out `width` wide for a view `height` high.
  void layout(int width, int height);
  // The min-content width and the height at `width`; the laid-out boxes stay as they are.
  int min_width();
  int height_at(int width);
  // The element's content box, root-relative; false when it is not laid out.
  bool content_box(const SciterElementNode *element, int box[4]) const;
  // The deepest engine element drawn at a point, or null.
  SciterElementNode *hit(int x, int y) const;
  // Draws the page into `cr` over a `width` x `height` area.
  void paint(cairo_t *cr, int width, int height);

private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};
