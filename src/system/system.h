#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The few calls whose form differs between operating systems. Each system implements this header
// in a folder of its own (linux/ here); everything above uses only these functions. Failures are
// errno values, so this layer needs nothing of the shell's own.
namespace corvanta::system {

// The running executable as the kernel resolved it (symbolic links followed). After an update
// has replaced the bundle this still names the file that was started, possibly deleted.
std::expected<std::filesystem::path, int> executable_path();

// A path that names the running executable's file for comparisons even when its name has
// changed since the start.
std::filesystem::path executable_handle_path();

// The arguments the process was started with, as the kernel recorded them.
std::vector<std::string> process_arguments();

// The user id of the process at the other end of a connected local socket.
std::expected<uid_t, int> peer_uid(int socket_fd);

// A pipe whose two ends are closed on exec.
std::expected<std::array<int, 2>, int> make_pipe();

// Accepts one connection as a close-on-exec descriptor; -1 with errno set on failure.
int accept_connection(int listen_fd);

// Makes a spawned child close every descriptor from `lowest` up; 0 or an errno value.
int close_descriptors_from(posix_spawn_file_actions_t* actions, int lowest);

// How start_child starts a program.
struct ChildStart {
  int in = -1;           // becomes the child's standard input
  int out = -1;          // its standard output
  int err = -1;          // its standard error
  int report = -1;       // close-on-exec; a failure before the exec writes its errno value (an int)
  int death_signal = 0;  // sent to the child when the calling thread ends
  // -1: the caller's process group; 0: a new group the child leads; else the group to join.
  pid_t process_group = -1;
  const int* default_signals = nullptr;  // back to default handling in the child
  std::size_t default_signal_count = 0;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// Starts a program as vfork does: the child runs in this process's memory while the calling
// thread waits, until it has executed the program or failed, so nothing of the address space is
// copied. Before the exec the child moves its streams into place, closes every other descriptor
// but `report`, and starts with an empty signal mask. The kernel sends it `death_signal` when the
// calling thread ends (with the process or on its own), so the child is started from a thread
// that lives as long as the child should; a parent that has already gone is reported as ESRCH.
// The child's id, or -1 with errno set when none could be made.
pid_t start_child(const ChildStart& start);

// How many processes of the process group `group` still run (ended ones waiting to be collected
// are not counted).
std::size_t running_processes_in_group(pid_t group);

// Swaps what two paths on one file system name, in one step: neither is ever missing. 0 or an
// errno value; EINVAL or ENOSYS where the kernel or the file system cannot exchange.
int exchange_paths(const std::filesystem::path& first, const std::filesystem::path& second);

// The same for two names in the folder `directory_fd`, so nothing above that folder is looked up.
int exchange_at(int directory_fd, const char* first, const char* second);

// Socket inodes of the listening TCP sockets that take connections to 127.0.0.1:`port`.
std::vector<std::uint64_t> loopback_listeners(std::uint16_t port);

// Inodes of the sockets open in process `pid`.
std::set<std::uint64_t> sockets_of_process(pid_t pid);

// Inodes of the sockets open in process `root` or any of its descendants.
std::set<std::uint64_t> sockets_of_process_tree(pid_t root);

// The folders where this system keeps a user's files of each kind. Linux follows the XDG base
// directories and xdg-user-dirs; macOS its ~/Library layout.
enum class UserFolder {
  Home,
  Config,
  Data,
  Cache,
  State,  // what a program keeps between runs that is not worth backing up
  Log,
  Runtime,
  Temp,
  Font,
  Desktop,
  Document,
  Download,
  Music,
  Picture,
  Public,
  Template,
  Video,
};

// Reads one environment variable: nothing when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> process_environment(const char* name);

// The home folder: `HOME` when it is an absolute path, else the password database's entry for
// this user. Nothing when neither knows it; never a shared folder in its place.
std::optional<std::filesystem::path> home_folder(const EnvironmentReader& environment);

// The absolute path of `folder`, or nothing when this system or this user has none (no home, a
// disabled user folder, no runtime folder). The folder need not exist yet.
std::optional<std::filesystem::path> user_folder(
    UserFolder folder, const EnvironmentReader& environment = process_environment);

}  // namespace corvanta::system
