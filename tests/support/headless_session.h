#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::testing {

// A copy of the headless shell in a temporary folder, with a server program of the test's
// choosing beside it. The copy matters: the shell finds its server next to its own executable.
// The folder is also laid out as a bundle is: the launcher as `corvanta` and the headless shell
// (a second name of the same file) as `corvanta-shell`, the program the launcher becomes.
class ShellFolder {
 public:
  ShellFolder();
  ~ShellFolder();
  const std::filesystem::path& dir() const { return m_dir; }
  std::filesystem::path shell() const { return m_dir / "corvanta-headless"; }
  std::filesystem::path launcher() const { return m_dir / "corvanta"; }
  std::filesystem::path full_shell() const { return m_dir / "corvanta-shell"; }
  // Writes an executable `corvanta-server` with the given script text.
  void write_server(const std::string& script) const;
  void copy_server(const std::filesystem::path& program) const;

 private:
  std::filesystem::path m_dir;
};

// One run of the headless shell: actions go to its standard input, its operation records are
// read from its standard error.
class HeadlessSession {
 public:
  struct Options {
    std::filesystem::path executable;
    std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
    std::filesystem::path cwd;
    std::vector<std::string> args;
    std::optional<std::string> argv0;  // the program path as invoked, if not `executable`
  };

  explicit HeadlessSession(Options options);
  ~HeadlessSession();

  pid_t pid() const { return m_pid; }
  void send(const nlohmann::json& action);
  // Waits for the next record that satisfies `match`; records before it are kept in history().
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout);
  std::optional<nlohmann::json> wait_for_op(const std::string& op,
                                            std::chrono::milliseconds timeout);
  // Waits for the process to end and returns its exit status (or -signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  const std::vector<nlohmann::json>& history() const { return m_history; }
  // Every record read so far and any still buffered, without waiting.
  const std::vector<nlohmann::json>& drain();

 private:
  bool read_some(std::chrono::milliseconds timeout);

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stderr = -1;
  std::string m_buffer;
  std::vector<nlohmann::json> m_history;
  std::size_t m_cursor = 0;
  std::optional<int> m_status;
};

bool is_op(const nlohmann::json& record, const std::string& op);

// One page request through the protocol, as the bridge script sends it from the app origin's
// page in the main window; the answer is the record that carries the same id.
std::optional<nlohmann::json> invoke_from_app_page(HeadlessSession& session, int id,
                                                   const std::string& key,
                                                   const nlohmann::json& args,
                                                   std::chrono::milliseconds timeout);

// Whether something answers a connection on the demo server's port, 127.0.0.1:4890.
bool demo_port_in_use();
// Asks `done` every 50 ms until it holds or `limit` has passed; answers its last word.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// The whole text of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The stand-in server of the end-to-end tests: says "started", never answers on the health
// address, and leaves on SIGTERM or once the shell that started it is gone, so a killed shell
// leaves nothing running.
extern const char* const kQuietServerScript;

// One headless shell in a fresh folder with the quiet server beside it and a private HOME.
class ShellSessionTest : public ::testing::Test {
 protected:
  // Starts the shell with `args`; with `wait_ready`, fails the test unless it reports "ready".
  void start_shell(std::vector<std::string> args = {}, bool wait_ready = true);
  // Ends a shell that is still running through its own exit path, so its server is stopped too.
  void TearDown() override;

  ShellFolder m_folder;
  std::unique_ptr<HeadlessSession> m_session;
};

}  // namespace corvanta::testing
