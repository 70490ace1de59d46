/* The least a second launch can do: connect to the running copy's socket, send one launch
 * message (working directory, two zero bytes, arguments) and exit. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (fd < 0 || strlen(argv[1]) >= sizeof address.sun_path) return 1;
  strcpy(address.sun_path, argv[1]);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  static const char message[] = "/\0\0hand_off_client";
  if (write(fd, message, sizeof message - 1) != (ssize_t)(sizeof message - 1)) return 1;
  return close(fd) == 0 ? 0 : 1;
}
