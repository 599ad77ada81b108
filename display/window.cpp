// SPDX-License-Identifier: MIT
// The program's one X connection, window and graphics contexts.
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "display/display.h"
#include "usb/shown.h"

Display *dis;
int screen;
Window win;
GC gc;
GC gc2;
uint32_t barva[16];
XFontStruct *gc_font;

namespace {

// KeyPressMask | ButtonPressMask | ExposureMask | StructureNotifyMask.
constexpr long event_mask = 0x28005;
constexpr int window_x = 20, window_y = 30, border = 5;

Atom wm_protocols, wm_delete_window;

// What a desktop's window manager expects: the program's class, the one size
// the fixed layout is made for, and a close button that asks instead of
// killing the connection.
void set_wm_manners(int width, int height) {
  char name[] = "virazodi", cls[] = "Virazodi";
  XClassHint class_hint{name, cls};
  XSetClassHint(dis, win, &class_hint);
  XSizeHints size{};
  size.flags = PMinSize | PMaxSize;
  size.min_width = size.max_width = width;
  size.min_height = size.max_height = height;
  XSetWMNormalHints(dis, win, &size);
  wm_protocols = XInternAtom(dis, "WM_PROTOCOLS", False);
  wm_delete_window = XInternAtom(dis, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(dis, win, &wm_delete_window, 1);
}

}  // namespace

void init_x(int width, int height, const char *window_name, const char *icon_name) {
  dis = XOpenDisplay(nullptr);
  if (!dis) {
    // Every later step would dereference the missing connection.
    const char *name = getenv("DISPLAY");
    if (name && *name)
      fprintf(stderr,
              "Cannot open X display \"DISPLAY=%s\": is an X server running there, and may this user connect "
              "to it?\n",
              shown(name).c_str());
    else
      fprintf(stderr, "Cannot open X display (DISPLAY not set): run the program inside an X session\n");
    exit(1);
  }
  screen = DefaultScreen(dis);
  const unsigned long white = WhitePixel(dis, screen);
  const unsigned long black = BlackPixel(dis, screen);

  win = XCreateSimpleWindow(dis, RootWindow(dis, screen), window_x, window_y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), border, white, black);
  XSetStandardProperties(dis, win, window_name, icon_name, None, nullptr, 0, nullptr);
  set_wm_manners(width, height);
  XSelectInput(dis, win, event_mask);
  gc = XCreateGC(dis, win, 0, nullptr);
  gc2 = XCreateGC(dis, win, 0, nullptr);
  XSetLineAttributes(dis, gc2, 2, LineSolid, CapButt, JoinMiter);
  XSetBackground(dis, gc, black);
  XSetForeground(dis, gc, white);
  XSetBackground(dis, gc2, black);
  XSetForeground(dis, gc2, white);
  if (gc_font != nullptr) XFreeFontInfo(nullptr, gc_font, 1);  // of an earlier connection
  gc_font = XQueryFont(dis, XGContextFromGC(gc));
  frek_exposed();  // a new window: no label drawn yet
  XClearWindow(dis, win);
  XMapRaised(dis, win);

  // Whatever arrives before the window is mapped (a key pressed while it
  // appears, the first expose) is consumed here, not by the event loop.
  XEvent event;
  do {
    XNextEvent(dis, &event);
  } while (event.type != MapNotify);
  XFlush(dis);
}

void setpal16(uint32_t *pixels) {
  const int depth = DefaultDepth(dis, screen);
  for (int i = 0; i < 16; ++i) {
    float r = 0, g = 0, b = 0;
    barva_palete(i, &r, &g, &b);
    int_barva(depth, &pixels[i], r, g, b);
  }
}

// At a depth other than 16 or 24 the grey is 0, like every palette entry.
uint32_t siva(float level) {
  uint32_t pixel = 0;
  int_barva(DefaultDepth(dis, screen), &pixel, level, level, level);
  return pixel;
}

bool close_requested(const XEvent &event) {
  return event.type == ClientMessage && event.xclient.message_type == wm_protocols &&
         event.xclient.format == 32 && static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_window;
}

void close_x() {
  XFreeGC(dis, gc);
  XFreeGC(dis, gc2);
  XDestroyWindow(dis, win);
  XCloseDisplay(dis);
  exit(1);
}
