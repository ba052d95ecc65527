// The one connection to the X display in window mode, shared by the main window and the
// alert boxes: opened once, its errors logged instead of ending the process, its loss
// handed to the program's ordered shutdown.
#pragma once

#include <X11/Xlib.h>
#include <stdint.h>

// The open display; null outside window mode and once the connection is lost.
Display *x_display();
// Opens it (once); false, logged, when there is no display to open.
bool x_open_display();
void x_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The picture becomes the window's background pixmap (replacing the previous one), so
// the server redraws exposures itself; false when the display's depth cannot take
// 32-bit pixels or the window is gone.
bool x_present(Window window, const uint8_t *pixels, int width, int height, int stride);
// Forgets the window's background pixmap (before the window is destroyed).
void x_forget_pixmap(Window window);
Atom x_atom(const char *name);
