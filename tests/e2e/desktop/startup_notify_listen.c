/* Prints every X11 startup-notification message sent to the root window, one a line, until it
 * is killed: the messages launchers and applications exchange to begin and end a launch's
 * "starting" feedback. A message arrives as 20-byte pieces (_NET_STARTUP_INFO_BEGIN, then
 * _NET_STARTUP_INFO) and ends with a zero byte. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
  Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
  XSelectInput(display, root, PropertyChangeMask);
  XSync(display, False);
  printf("listening\n");
  fflush(stdout);
  char message[4096];
  size_t length = 0;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.format != 8) continue;
    if (event.xclient.message_type == begin) {
      length = 0;
    } else if (event.xclient.message_type != more) {
      continue;
    }
    for (int i = 0; i < 20; ++i) {
      char c = event.xclient.data.b[i];
      if (c == '\0') {
        message[length] = '\0';
        printf("%s\n", message);
        fflush(stdout);
        length = 0;
        break;
      }
      if (length + 1 < sizeof message) message[length++] = c;
    }
  }
}
