/* Starts a window program and prints, in milliseconds, how long it took from
 * the start until its window shows the page: the pixel at X,Y of the program's
 * window (found by _NET_WM_PID) has turned white and the window's corner shows
 * the page's blue. Then ends the program with SIGTERM.
 *
 * Besides, as a screen recorder would, it captures the window's column at X
 * every 50 ms from the moment the window is mapped, and sorts each capture:
 * "background" (only the page's blue, as the window shows before the page
 * paints), "dropzone" (the white card with the drop zone's light surface and
 * the blue Browse button), or "other" (anything else: an empty card, a
 * toolkit's grey). It prints one line: the milliseconds to the painted page,
 * the number of background captures, the kind of the first capture that
 * was not background, and the program's process number.
 * Usage: paint_probe X Y COMMAND [ARG...]   (under an X server; exit 0 on success) */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0; /* a window may go away between the query and the read */
}

/* The viewable top-level window whose _NET_WM_PID is `pid`, or None. */
static Window window_of(Display* d, pid_t pid) {
  Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
  if (wm_pid == None) return None;
  Window root_ret, parent, *children = NULL;
  unsigned int count = 0;
  Window found = None;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &count)) return None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = NULL;
    if (XGetWindowProperty(d, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != NULL && items == 1 && (pid_t)(*(unsigned long*)data) == pid) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) found = children[i];
    }
    if (data != NULL) XFree(data);
  }
  if (children != NULL) XFree(children);
  return found;
}

static unsigned long pixel_at(Display* d, Window w, int x, int y, int* ok) {
  XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  *ok = image != NULL;
  if (image == NULL) return 0;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return pixel;
}

/* The page has painted: the card's white at X,Y, and the page's blue background
 * in the window's corner. A toolkit window that shows its own light grey until
 * the page paints would pass the first test alone. */
static int painted(Display* d, Window w, int x, int y) {
  int ok = 0;
  const unsigned long card = pixel_at(d, w, x, y, &ok);
  if (!ok || ((card >> 16) & 0xFF) <= 0xF0 || ((card >> 8) & 0xFF) <= 0xF0 || (card & 0xFF) <= 0xF0) {
    return 0;
  }
  const unsigned long corner = pixel_at(d, w, 4, 4, &ok);
  return ok && (long)(corner & 0xFF) > (long)((corner >> 16) & 0xFF) + 24;
}

static int near(unsigned long pixel, unsigned r, unsigned g, unsigned b, unsigned tolerance) {
  const unsigned pr = (pixel >> 16) & 0xFF, pg = (pixel >> 8) & 0xFF, pb = pixel & 0xFF;
  return pr + tolerance >= r && pr <= r + tolerance && pg + tolerance >= g && pg <= g + tolerance &&
         pb + tolerance >= b && pb <= b + tolerance;
}

enum frame_kind { FRAME_NONE, FRAME_BACKGROUND, FRAME_DROPZONE, FRAME_OTHER };
static const char* const frame_names[] = {"none", "background", "dropzone", "other"};

/* Sorts what the window's column at `x` shows, down to 600 pixels. */
static enum frame_kind capture(Display* d, Window w, int x, int card_y) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.height <= card_y) return FRAME_NONE;
  const int height = a.height < 600 ? a.height : 600;
  XImage* image = XGetImage(d, w, x, 0, 1, (unsigned)height, AllPlanes, ZPixmap);
  if (image == NULL) return FRAME_NONE;
  int background = 1, surface = 0, button = 0;
  for (int row = 0; row < height; ++row) {
    const unsigned long p = XGetPixel(image, 0, row);
    if ((long)(p & 0xFF) <= (long)((p >> 16) & 0xFF) + 24) background = 0;
    if (near(p, 0xf7, 0xfa, 0xfc, 3)) surface = 1;   /* the zone's surface */
    if (near(p, 0x2b, 0x6c, 0xb0, 10)) button = 1;   /* the Browse button */
  }
  const int card = near(XGetPixel(image, 0, card_y), 0xff, 0xff, 0xff, 8);
  XDestroyImage(image);
  if (background) return FRAME_BACKGROUND;
  return card && surface && button ? FRAME_DROPZONE : FRAME_OTHER;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s X Y COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  const int x = atoi(argv[1]);
  const int y = atoi(argv[2]);
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "paint_probe: no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const double start = now_ms();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  double elapsed = -1;
  Window w = None;
  int background_frames = 0;
  enum frame_kind first = FRAME_NONE;
  double next_capture = 0;
  while (now_ms() - start < 120000) {
    if (waitpid(child, &status, WNOHANG) == child) {
      fprintf(stderr, "paint_probe: %s ended before painting\n", argv[3]);
      return 1;
    }
    if (w == None) {
      w = window_of(d, child);
      next_capture = now_ms();
    }
    if (w != None && first == FRAME_NONE && now_ms() >= next_capture) {
      next_capture += 50;
      const enum frame_kind kind = capture(d, w, x, y);
      if (kind == FRAME_BACKGROUND) ++background_frames;
      else if (kind != FRAME_NONE) first = kind;
    }
    if (w != None && elapsed < 0 && painted(d, w, x, y)) elapsed = now_ms() - start;
    /* Ends once the page has painted and a capture has seen something else. */
    if (elapsed >= 0 && first != FRAME_NONE) break;
    usleep(1000);
  }
  kill(child, SIGTERM);
  waitpid(child, &status, 0);
  XCloseDisplay(d);
  if (elapsed < 0) {
    fprintf(stderr, "paint_probe: %s did not paint within two minutes\n", argv[3]);
    return 1;
  }
  printf("%.1f %d %s %d\n", elapsed, background_frames, frame_names[first], (int)child);
  return 0;
}
