/* Waits until one pixel of a window has (or no longer has) one of the given colours, reading just
 * that pixel from the X server every few milliseconds, so that the wait itself costs next to nothing
 * beside the program being measured.
 *
 *   upload_page_xwait WINDOW-ID X Y is|not RRGGBB[,RRGGBB...] TIMEOUT-MS
 *
 * Exit status 0 when the condition holds, 1 at the timeout, 2 on bad arguments. Prints the colour
 * that ended the wait. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int ignoreErrors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 7 || (strcmp(argv[4], "is") != 0 && strcmp(argv[4], "not") != 0)) {
    fprintf(stderr, "usage: upload_page_xwait WINDOW-ID X Y is|not RRGGBB[,RRGGBB...] TIMEOUT-MS\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  XSetErrorHandler(ignoreErrors);
  const Window w = (Window)strtoul(argv[1], NULL, 0);
  const int x = atoi(argv[2]), y = atoi(argv[3]);
  const int wantMatch = strcmp(argv[4], "is") == 0;
  const char* colours = argv[5];
  const long long deadline = nowMs() + atoll(argv[6]);
  char got[8] = "";
  for (;;) {
    XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img) {
      const unsigned long p = XGetPixel(img, 0, 0);
      XDestroyImage(img);
      snprintf(got, sizeof got, "%02lX%02lX%02lX", (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
      const int match = strstr(colours, got) != NULL;
      if (match == wantMatch) {
        printf("%s\n", got);
        return 0;
      }
    }
    if (nowMs() >= deadline) {
      printf("%s\n", got);
      return 1;
    }
    const struct timespec pause = {0, 5 * 1000000};
    nanosleep(&pause, NULL);
  }
}
