/* Watches the first frames of an X11 window: from the moment a top-level window named TITLE is
 * mapped, grabs its pixels every 10 ms for SECONDS and sorts each frame by what most of it shows:
 * the toolkit's default background (DEFAULT, rrggbb), nothing painted yet (black: run the X server
 * with a black root, Xvfb -br), or anything else (the page or its background colour). Prints one
 * JSON line: the map time (ms after the watcher started), the frames seen, how many of each kind,
 * and the time from the map to the first frame that shows the page.
 *
 *   frame_watch TITLE SECONDS DEFAULT */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int named(Display* display, Window window, const char* title) {
  char* name = NULL;
  int match = XFetchName(display, window, &name) && name && strcmp(name, title) == 0;
  if (name) XFree(name);
  return match;
}

/* The viewable window named `title` among the root's children and their children (a window
 * manager's frame holds the application's window). */
static Window find_mapped(Display* display, Window root, const char* title, int depth) {
  Window parent_return, root_return, *children = NULL, found = 0;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count)) return 0;
  for (unsigned int i = count; i-- > 0 && !found;) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable)
      continue;
    if (named(display, children[i], title))
      found = children[i];
    else if (depth > 0)
      found = find_mapped(display, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

static int close_to(unsigned long pixel, unsigned long rgb) {
  for (int shift = 0; shift <= 16; shift += 8) {
    int a = (int)((pixel >> shift) & 0xff), b = (int)((rgb >> shift) & 0xff);
    if (abs(a - b) > 2) return 0;
  }
  return 1;
}

/* A window that goes away, or is not yet viewable, mid-grab makes the server answer an error:
 * that grab is skipped rather than ending the watch. */
static int ignore_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s TITLE SECONDS DEFAULT(rrggbb)\n", argv[0]);
    return 2;
  }
  const char* title = argv[1];
  const double seconds = atof(argv[2]);
  const unsigned long default_rgb = strtoul(argv[3], NULL, 16);
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(display);
  const double started = now_ms();
  Window window = 0;
  double mapped = 0;
  /* Until it is mapped: every millisecond, so the map time is close. */
  while (!window) {
    if (now_ms() - started > 60000) {
      printf("{\"error\": \"no window named %s was mapped\"}\n", title);
      return 1;
    }
    window = find_mapped(display, root, title, 1);
    if (!window) {
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, NULL);
    }
  }
  mapped = now_ms();
  int frames = 0, default_frames = 0, blank_frames = 0;
  double first_page = -1, last_default = -1;
  double next = mapped;
  while (now_ms() - mapped < seconds * 1e3) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
      /* A band across the middle of the window, 16 pixels high: the whole window would take the
       * X server longer to copy than the 10 ms between grabs. */
      const int band_y = attributes.height / 2 - 8;
      XImage* image = XGetImage(display, window, 0, band_y > 0 ? band_y : 0,
                                (unsigned)attributes.width, 16, AllPlanes, ZPixmap);
      if (image) {
        const double at = now_ms() - mapped;
        long samples = 0, grey = 0, black = 0;
        for (int y = 0; y < 16; y += 4)
          for (int x = 2; x < attributes.width; x += 4) {
            const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
            ++samples;
            if (close_to(pixel, default_rgb)) ++grey;
            else if (pixel == 0) ++black;
          }
        XDestroyImage(image);
        ++frames;
        if (grey * 2 > samples) {
          ++default_frames;
          last_default = at;
        } else if (black * 2 > samples) {
          ++blank_frames;
        } else if (first_page < 0) {
          first_page = at;
        }
      }
    }
    next += 10;
    const double wait = next - now_ms();
    if (wait > 0) {
      struct timespec pause = {0, (long)(wait * 1e6)};
      nanosleep(&pause, NULL);
    }
  }
  printf("{\"map_ms\": %.1f, \"frames\": %d, \"default_frames\": %d, \"blank_frames\": %d, "
         "\"first_page_ms\": %.1f, \"last_default_ms\": %.1f}\n",
         mapped - started, frames, default_frames, blank_frames, first_page, last_default);
  XCloseDisplay(display);
  return 0;
}
