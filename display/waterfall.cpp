// SPDX-License-Identifier: MIT
// The waterfall under each panel: its colour map, its rows made from the
// trace just drawn, and one image a panel put whole once a drawing, through
// MIT-SHM where the server offers it.
#include "display/waterfall.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/display.h"

// ---- Pure ----------------------------------------------------------------------

void waterfall_colour(float db, float *r, float *g, float *b) {
  constexpr int n = int(sizeof waterfall_stops / sizeof waterfall_stops[0]);
  const waterfall_stop *lo = &waterfall_stops[0], *hi = &waterfall_stops[n - 1];
  // Written as a negation so that NaN, for which every comparison is false, also takes the lowest
  // stop's colour and never reaches the search below.
  if (!(db > lo->db)) {
    *r = lo->r, *g = lo->g, *b = lo->b;
    return;
  }
  if (db >= hi->db) {
    *r = hi->r, *g = hi->g, *b = hi->b;
    return;
  }
  // Starting at 1 keeps i - 1 valid, and the search needs no bound because db is already known to
  // lie below the last stop. The stops must stand in ascending order of level.
  int i = 1;
  while (db > waterfall_stops[i].db) i++;
  const waterfall_stop &a = waterfall_stops[i - 1], &c = waterfall_stops[i];
  // Here a.db < db <= c.db, so the divisor is positive and t lies above 0 and reaches 1 at the
  // upper stop.
  const float t = (db - a.db) / (c.db - a.db);
  *r = a.r + (c.r - a.r) * t;
  *g = a.g + (c.g - a.g) * t;
  *b = a.b + (c.b - a.b) * t;
}

// Inverts the panel's vertical scale of -120 to 0 dB: with h = 260, row 0 gives 0 dB, row 130
// gives -60 and row 260 gives -120. h must not be zero.
float waterfall_row_db(int row, int h) { return -120.0f + 120.0f * float(h - row) / float(h); }

// Computed once per connection, so that drawing a row needs only a table lookup per column. Row
// panel_h is a valid index, hence the extra entry.
void waterfall_palette(int depth, uint32_t table[panel_h + 1]) {
  for (int row = 0; row <= panel_h; row++) {
    float r = 0, g = 0, b = 0;
    waterfall_colour(waterfall_row_db(row, panel_h), &r, &g, &b);
    // int_barva leaves the pixel untouched at a depth it does not know, so the entry needs a
    // defined value first.
    table[row] = 0;
    int_barva(depth, &table[row], r, g, b);
  }
}

void waterfall_line(const panel_geom &g, int x, int y, uint16_t rows[waterfall_w]) {
  // A column that no trace point falls into keeps the bottom row, which is the lowest level.
  for (int c = 0; c < waterfall_w; c++) rows[c] = panel_h;
  for (int i = 0; i < g.npts; i++) {
    const int c = g.pts[i].x - x, row = g.pts[i].y - y;
    // Besides dropping points outside the panel, this keeps c inside rows and each stored row
    // inside the palette table.
    if (c < 0 || c >= waterfall_w || row < 0 || row > panel_h) continue;
    // Rows count downward, so the smallest is the strongest level: points at rows 200, 80 and 150
    // in one column leave 80, about -37 dB.
    if (row < rows[c]) rows[c] = uint16_t(row);
  }
}

namespace {

// Writes in the image's byte order whatever the host's own: 0x1234 in two bytes becomes 12 34 with
// msb_first and 34 12 without.
void put_px(uint8_t *p, int bytes, bool msb_first, uint32_t v) {
  for (int i = 0; i < bytes; i++) {
    const int shift = 8 * (msb_first ? bytes - 1 - i : i);
    p[i] = uint8_t(v >> shift);
  }
}

}  // namespace

void waterfall_push(const waterfall_image &im, const uint32_t *pixels) {
  // The newest row is at the top: all rows move down by one and the oldest is overwritten. Source
  // and destination overlap, which memmove allows and memcpy does not.
  if (im.rows > 1)
    memmove(im.data + im.bytes_per_line, im.data, size_t(im.bytes_per_line) * size_t(im.rows - 1));
  const int bytes = im.bits_per_pixel / 8;
  for (int x = 0; x < im.width; x++) put_px(im.data + x * bytes, bytes, im.msb_first, pixels[x]);
}

// Reads back what put_px stored, with the same shifts; x and y are not checked against the image
// size.
uint32_t waterfall_pixel(const waterfall_image &im, int x, int y) {
  const int bytes = im.bits_per_pixel / 8;
  const uint8_t *p = im.data + size_t(y) * size_t(im.bytes_per_line) + size_t(x * bytes);
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v |= uint32_t(p[i]) << (8 * (im.msb_first ? bytes - 1 - i : i));
  return v;
}

// ---- X -----------------------------------------------------------------------------

namespace {

struct waterfall_panel {
  XImage *image = nullptr;
  XShmSegmentInfo shm{};
  // A view into image->data that owns nothing; it is void once the image is destroyed.
  waterfall_image rows{};
};

struct waterfall_state {
  bool ready = false;
  // Holds for all four panels together, and decides both how an image is sent and how its memory
  // is released.
  bool shared = false;
  uint32_t palette[panel_h + 1];
  waterfall_panel panel[panel_count];
};
waterfall_state wf;

bool attach_failed;
// Only records the error; Xlib's default handler would end the program.
int note_attach_error(Display *, XErrorEvent *) {
  attach_failed = true;
  return 0;
}

// A shared image for panel p; false (and nothing left behind) when the
// server cannot attach the segment, as a server on another machine cannot.
bool make_shared(waterfall_panel &w, Visual *visual, int depth) {
  w.image = XShmCreateImage(dis, visual, unsigned(depth), ZPixmap, nullptr, &w.shm, waterfall_w,
                            unsigned(layout_waterfall_rows));
  if (w.image == nullptr) return false;
  const size_t bytes = size_t(w.image->bytes_per_line) * size_t(w.image->height);
  w.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (w.shm.shmid < 0) {
    XDestroyImage(w.image);
    w.image = nullptr;
    return false;
  }
  w.shm.shmaddr = w.image->data = static_cast<char *>(shmat(w.shm.shmid, nullptr, 0));
  // shmat's failure value is the address -1.
  if (w.shm.shmaddr == reinterpret_cast<char *>(-1)) {  // NOLINT(performance-no-int-to-ptr)
    shmctl(w.shm.shmid, IPC_RMID, nullptr);
    w.image->data = nullptr;
    XDestroyImage(w.image);
    w.image = nullptr;
    return false;
  }
  memset(w.shm.shmaddr, 0, bytes);
  w.shm.readOnly = False;
  // The attach is refused asynchronously: its error is caught here, once.
  attach_failed = false;
  XSync(dis, False);
  XErrorHandler previous = XSetErrorHandler(note_attach_error);
  const Status ok = XShmAttach(dis, &w.shm);
  XSync(dis, False);
  XSetErrorHandler(previous);
  // Gone with the last detach, also when the program ends without one.
  shmctl(w.shm.shmid, IPC_RMID, nullptr);
  if (!ok || attach_failed) {
    shmdt(w.shm.shmaddr);
    w.image->data = nullptr;
    XDestroyImage(w.image);
    w.image = nullptr;
    return false;
  }
  return true;
}

void make_plain(waterfall_panel &w, Visual *visual, int depth) {
  w.image = XCreateImage(dis, visual, unsigned(depth), ZPixmap, 0, nullptr, waterfall_w,
                         unsigned(layout_waterfall_rows), 32, 0);
  if (w.image == nullptr) return;
  w.image->data = static_cast<char *>(calloc(size_t(w.image->bytes_per_line), size_t(w.image->height)));
  if (w.image->data == nullptr) {
    XDestroyImage(w.image);
    w.image = nullptr;
  }
}

// The images of an earlier connection (tests open several), freed on the
// client's side: that server may be gone.
void drop_images() {
  for (waterfall_panel &w : wf.panel) {
    if (w.image == nullptr) continue;
    // No XShmDetach here, as that would send a request over a connection that may be closed.
    if (wf.shared) {
      shmdt(w.shm.shmaddr);
      w.image->data = nullptr;
    }
    XDestroyImage(w.image);
    w.image = nullptr;
  }
  // Cleared only after the loop, which needs the old value of shared.
  wf.ready = wf.shared = false;
}

}  // namespace

void waterfall_init() {
  drop_images();
  const int depth = DefaultDepth(dis, screen);
  Visual *visual = DefaultVisual(dis, screen);
  waterfall_palette(depth, wf.palette);
  // A disabled extension (VIRAZODI_NO_SHM=1) takes the plain path, to compare the two.
  const char *no_shm = getenv("VIRAZODI_NO_SHM");
  bool shared = XShmQueryExtension(dis) && !(no_shm != nullptr && strcmp(no_shm, "1") == 0);
  for (waterfall_panel &w : wf.panel)
    if (shared && !make_shared(w, visual, depth)) shared = false;
  if (!shared)
    for (waterfall_panel &w : wf.panel) {
      if (w.image != nullptr) {
        XShmDetach(dis, &w.shm);
        shmdt(w.shm.shmaddr);
        w.image->data = nullptr;
        XDestroyImage(w.image);
        w.image = nullptr;
      }
      make_plain(w, visual, depth);
    }
  wf.shared = shared;
  wf.ready = true;
  for (waterfall_panel &w : wf.panel) {
    if (w.image == nullptr || (w.image->bits_per_pixel != 16 && w.image->bits_per_pixel != 32)) {
      // A pixel layout the rows are not made for: no waterfall.
      wf.ready = false;
      continue;
    }
    w.rows = waterfall_image{reinterpret_cast<uint8_t *>(w.image->data),
                             waterfall_w,
                             layout_waterfall_rows,
                             w.image->bytes_per_line,
                             w.image->bits_per_pixel,
                             w.image->byte_order == MSBFirst};
  }
}

bool waterfall_shared() { return wf.shared; }

void waterfall_draw(int p, const panel_geom &g, int x, int y) {
  if (!wf.ready) return;
  waterfall_panel &w = wf.panel[p];
  uint16_t rows[waterfall_w];
  uint32_t pixels[waterfall_w];
  waterfall_line(g, x, y, rows);
  for (int c = 0; c < waterfall_w; c++) pixels[c] = wf.palette[rows[c]];
  waterfall_push(w.rows, pixels);
  // Under the phase strips when they are on.
  const int top = y + waterfall_top + layout_strip_band;
  const int shown = w.rows.rows;
  frek_covered(x, top, x + waterfall_w, top + shown);
  if (wf.shared)
    XShmPutImage(dis, win, gc, w.image, 0, 0, x, top, waterfall_w, unsigned(shown), False);
  else
    XPutImage(dis, win, gc, w.image, 0, 0, x, top, waterfall_w, unsigned(shown));
}
