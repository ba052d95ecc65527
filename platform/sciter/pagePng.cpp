/*
 * Lays the window's page out at the asked size, has the engine paint it into a cairo ARGB32
 * picture in memory, and writes that picture out as a PNG. Failures go through one helper that
 * fills the caller's error text, when there is one, and returns false.
 */
#include "platform/sciter/pagePng.h"

#include <cairo.h>
#include <stdio.h>

bool page_png(const ISciterAPI &api, HWINDOW hwnd, uint32_t width, uint32_t height, const std::string &path, std::string *error)
{
  auto fail = [&](const std::string &why)
  {
    if (error)
      *error = why;
    return false;
  };
  if (!hwnd || width == 0 || height == 0 || width > 32767 || height > 32767)
    return fail("no window or no size to paint");
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
  {
    cairo_surface_destroy(surface);
    return fail("no memory for the picture");
  }
  // Cairo asks for a flush before its pixels are written directly and for mark_dirty afterwards,
  // so that it drops what it had cached of them.
  cairo_surface_flush(surface);
  api.SciterSetViewSize(hwnd, width, height);
  bool painted = api.SciterPaint(hwnd, cairo_image_surface_get_data(surface), width, height,
                                 uint32_t(cairo_image_surface_get_stride(surface)));
  cairo_surface_mark_dirty(surface);
  // Written beside the target and renamed, so a failed write leaves no partial PNG.
  std::string temp = path + ".part";
  cairo_status_t written = painted ? cairo_surface_write_to_png(surface, temp.c_str()) : CAIRO_STATUS_WRITE_ERROR;
  cairo_surface_destroy(surface);
  if (!painted)
    return fail("the engine did not paint the page");
  if (written != CAIRO_STATUS_SUCCESS || rename(temp.c_str(), path.c_str()) != 0)
  {
    remove(temp.c_str());
    return fail("cannot write " + path + ": " + cairo_status_to_string(written));
  }
  return true;
}
