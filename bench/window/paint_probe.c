/* Starts a window program and prints, in milliseconds, how long it took from
 * the start until its window shows the page's card: the pixel at X,Y of the
 * program's window (found by _NET_WM_PID) has turned white. Then ends the
 * program with SIGTERM.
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

static int painted(Display* d, Window w, int x, int y) {
  XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == NULL) return 0;
  unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return ((pixel >> 16) & 0xFF) > 0xF0 && ((pixel >> 8) & 0xFF) > 0xF0 && (pixel & 0xFF) > 0xF0;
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
  while (now_ms() - start < 120000) {
    if (waitpid(child, &status, WNOHANG) == child) {
      fprintf(stderr, "paint_probe: %s ended before painting\n", argv[3]);
      return 1;
    }
    if (w == None) w = window_of(d, child);
    if (w != None && painted(d, w, x, y)) {
      elapsed = now_ms() - start;
      break;
    }
    usleep(1000);
  }
  kill(child, SIGTERM);
  waitpid(child, &status, 0);
  XCloseDisplay(d);
  if (elapsed < 0) {
    fprintf(stderr, "paint_probe: %s did not paint within two minutes\n", argv[3]);
    return 1;
  }
  printf("%.1f\n", elapsed);
  return 0;
}
