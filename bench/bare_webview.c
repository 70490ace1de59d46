/* The baseline of the start-up benchmark: the least a GTK program must do to show a web view on
 * the local server, with nothing of the shell around it.
 *
 *   bare_webview                 a 1280x800 window with a WebKitWebView on http://127.0.0.1:4890/,
 *                                shown at once; runs until it is signalled
 *   bare_webview --probe         the same window created hidden on a small inline page (a web
 *                                process is launched for it, as for a splash page); a worker thread
 *                                asks /health every 200 ms (500 ms limit per request) and on the
 *                                first 2xx the window is pointed at the server and shown: the
 *                                shell's hand-over steps done by the bare toolkit
 */
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#define SERVER_URL "http://127.0.0.1:4890/"
#define SERVER_PORT 4890

static GtkWidget* g_window;
static WebKitWebView* g_view;

/* One GET /health with a 500 ms limit on connecting, sending and receiving the head; returns
 * the status code or 0. */
static int probe_health(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct timeval limit = {.tv_sec = 0, .tv_usec = 500000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(SERVER_PORT)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0) {
    static const char request[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:4890\r\n\r\n";
    char head[256] = {0};
    if (write(fd, request, sizeof request - 1) == (ssize_t)(sizeof request - 1) &&
        read(fd, head, sizeof head - 1) > 12 && strncmp(head, "HTTP/", 5) == 0) {
      const char* space = strchr(head, ' ');
      status = space ? atoi(space + 1) : 0;
    }
  }
  close(fd);
  return status;
}

static gboolean hand_over(gpointer unused) {
  (void)unused;
  webkit_web_view_load_uri(g_view, SERVER_URL);
  gtk_widget_show_all(g_window);
  gtk_window_present(GTK_WINDOW(g_window));
  return G_SOURCE_REMOVE;
}

static gpointer probe_until_healthy(gpointer unused) {
  (void)unused;
  for (;;) {
    int status = probe_health();
    if (status >= 200 && status <= 299) break;
    g_usleep(200000);
  }
  g_idle_add(hand_over, NULL);
  return NULL;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const gboolean probe = argc == 2 && strcmp(argv[1], "--probe") == 0;

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(g_window), 1280, 800);
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  if (probe) {
    webkit_web_view_load_html(g_view, "<!DOCTYPE html><p>Starting…</p>", NULL);
    gtk_widget_show(GTK_WIDGET(g_view));
    g_thread_unref(g_thread_new("probe", probe_until_healthy, NULL));
  } else {
    webkit_web_view_load_uri(g_view, SERVER_URL);
    gtk_widget_show_all(g_window);
  }
  gtk_main();
  return 0;
}
