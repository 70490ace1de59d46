/* The shell's server in the start-up benchmark. The answers come from the fake server, which
 * runs for the whole benchmark; the shell hands its window only to a listener that belongs to
 * the server it started, so this program takes a copy of the fake server's listening socket,
 * tells the fake server when it was started, and holds the copy until the shell closes its
 * input. The copy is taken straight from the fake server's descriptor table where the kernel
 * allows it (listener.fd beside this program names the process and the descriptor), else over
 * the control socket listener.sock: a round trip through the fake server's thread, which the
 * shell's first look at the port may come before, so that its first probe then waits 200 ms for
 * nothing a real server would make it wait for. */
#include <arpa/inet.h>
#include <libgen.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

static int take_listener(const char* control_path) {
  int control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (control < 0) return -1;
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(control_path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, control_path);
  if (connect(control, (struct sockaddr*)&address, sizeof address) != 0) return -1;
  char byte = 0;
  struct iovec iov = {.iov_base = &byte, .iov_len = 1};
  union {
    struct cmsghdr align;
    char buffer[CMSG_SPACE(sizeof(int))];
  } control_data;
  struct msghdr message = {.msg_iov = &iov,
                           .msg_iovlen = 1,
                           .msg_control = control_data.buffer,
                           .msg_controllen = sizeof control_data.buffer};
  int listener = -1;
  if (recvmsg(control, &message, MSG_CMSG_CLOEXEC) == 1) {
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header && header->cmsg_type == SCM_RIGHTS) memcpy(&listener, CMSG_DATA(header), sizeof listener);
  }
  /* The acknowledgement tells the fake server that the copy is in this process's table. */
  if (listener >= 0 && write(control, "k", 1) != 1) listener = -1;
  close(control);
  return listener;
}

static int grab_listener(const char* named_in) {
  FILE* file = fopen(named_in, "r");
  if (!file) return -1;
  int pid = 0, fd = -1;
  const int got = fscanf(file, "%d %d", &pid, &fd);
  fclose(file);
  if (got != 2) return -1;
  const int process = (int)syscall(SYS_pidfd_open, pid, 0);
  if (process < 0) return -1;
  const int listener = (int)syscall(SYS_pidfd_getfd, process, fd, 0);
  close(process);
  return listener;
}

static void announce_start(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(4890)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const char request[] = "GET /spawned HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0)
    (void)!write(fd, request, sizeof request - 1);
  close(fd);
}

int main(void) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  const char* folder = dirname(self);
  char named_in[PATH_MAX];
  snprintf(named_in, sizeof named_in, "%s/listener.fd", folder);
  char control_path[PATH_MAX];
  snprintf(control_path, sizeof control_path, "%s/listener.sock", folder);
  int listener = grab_listener(named_in);
  if (listener < 0) listener = take_listener(control_path);
  if (listener < 0) {
    fprintf(stderr, "no listener from %s\n", control_path);
    return 1;
  }
  announce_start();
  char buffer[4096];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
