/*
 * Runs the headless shell as a child process and talks to it in lines of JSON over two pipes.
 * Whatever arrives on its standard error passes through one reader, which cuts it into records and
 * appends them to a history; waiting for a record moves a cursor through that history, while
 * waiting for the exit or draining only adds to it. The test fixture puts a folder of programs and
 * one session together, and the server program must be in the folder before the shell starts.
 */
#include "headless_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace corvanta::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

ShellFolder::ShellFolder() {
  std::string pattern = (fs::temp_directory_path() / "corvanta-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_dir = pattern;
  fs::copy_file(fs::path(CORVANTA_BUILD_BIN) / "corvanta-headless", shell());
  fs::create_hard_link(shell(), full_shell());
  fs::copy_file(fs::path(CORVANTA_BUILD_BIN) / "corvanta", launcher());
}

ShellFolder::~ShellFolder() {
  std::error_code ignored;
  // The error_code form keeps a folder that cannot be removed from throwing out of the destructor.
  fs::remove_all(m_dir, ignored);
}

void ShellFolder::write_server(const std::string& script) const {
  const auto path = m_dir / "corvanta-server";
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing before anyone runs it.
  std::ofstream(path) << script;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void ShellFolder::copy_server(const fs::path& program) const {
  fs::copy_file(program, m_dir / "corvanta-server", fs::copy_options::overwrite_existing);
}

HeadlessSession::HeadlessSession(Options options) {
  int in_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of child processes; the copies made by dup2 below lose the
  // flag and survive as descriptors 0 and 2. Otherwise the shell would hold a write end of its own
  // input and never see it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied over the inherited environment, so a test names only the variables it changes.
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  // The pointers refer into `env_strings`, so they are collected only once that vector has stopped
  // growing. The same holds for `argv` below.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = options.executable.string();
  // `argv0` changes only the name the program sees; the file that runs is still `program`.
  std::vector<std::string> arg_strings{options.argv0.value_or(program)};
  for (auto& a : options.args) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string cwd = options.cwd.empty() ? std::string() : options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask. Starting with an empty one means a signal blocked in the
  // test process, such as SIGTERM, still reaches the shell.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&m_pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here: while this process held the write end of the error pipe,
  // wait_for would never see the hang-up.
  close(in_pipe[0]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  m_stdin = in_pipe[1];
  m_stderr = err_pipe[0];
}

HeadlessSession::~HeadlessSession() {
  // A set `m_status` means wait_exit has already reaped the process, and its pid may belong to
  // another by now. Otherwise it is killed and reaped, so no zombie stays.
  if (!m_status && m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_stdin >= 0) close(m_stdin);
  if (m_stderr >= 0) close(m_stderr);
}

void HeadlessSession::send(const json& action) {
  std::string line = action.dump() + "\n";
  [[maybe_unused]] auto written = write(m_stdin, line.data(), line.size());
}

// True means that bytes came in, not that a record was completed. Timeout, end of stream and error
// all answer false.
bool HeadlessSession::read_some(std::chrono::milliseconds timeout) {
  pollfd pfd{m_stderr, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[8192];
  ssize_t n = read(m_stderr, chunk, sizeof chunk);
  if (n <= 0) return false;
  m_buffer.append(chunk, static_cast<std::size_t>(n));
  std::size_t newline;
  // One chunk may hold several lines or part of one. After `{"op":"ready"}`, a line feed and
  // `{"op":`, one record is added and the rest waits in `m_buffer` for its line feed.
  while ((newline = m_buffer.find('\n')) != std::string::npos) {
    std::string line = m_buffer.substr(0, newline);
    m_buffer.erase(0, newline + 1);
    json record = json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) record = json{{"op", "text"}, {"text", line}};
    m_history.push_back(std::move(record));
  }
  return true;
}

std::optional<json> HeadlessSession::wait_for(const std::function<bool(const json&)>& match,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    while (m_cursor < m_history.size()) {
      // The cursor moves past each record looked at, matching or not. After waiting for a later
      // record, an earlier one can no longer be waited for and is found only in the history.
      const json& record = m_history[m_cursor++];
      if (match(record)) return record;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond left rounds down to 0 and ends the wait. This also keeps a negative
    // timeout, which means forever, away from poll.
    if (left.count() <= 0) return std::nullopt;
    if (!read_some(left) && Clock::now() >= deadline) return std::nullopt;
    if (m_cursor == m_history.size()) {
      // End of stream: the process is gone and nothing more will come.
      pollfd pfd{m_stderr, POLLIN, 0};
      // POLLIN beside POLLHUP means unread bytes remain, so the loop goes on to read them first.
      if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLHUP) && !(pfd.revents & POLLIN))
        return std::nullopt;
    }
  }
}

std::optional<json> HeadlessSession::wait_for_op(const std::string& op,
                                                 std::chrono::milliseconds timeout) {
  return wait_for([&](const json& r) { return is_op(r, op); }, timeout);
}

std::optional<int> HeadlessSession::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (m_status) return m_status;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      drain();
      return m_status;
    }
    // Reading between the checks keeps the pipe from filling up, which would block the shell in a
    // write and stop it from ever exiting.
    read_some(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Leaves the cursor alone, so wait_for can still find the records read here.
const std::vector<json>& HeadlessSession::drain() {
  while (read_some(std::chrono::milliseconds(0))) {
  }
  return m_history;
}

bool is_op(const json& record, const std::string& op) {
  return record.is_object() && record.value("op", "") == op;
}

std::optional<json> invoke_from_app_page(HeadlessSession& session, int id, const std::string& key,
                                         const json& args, std::chrono::milliseconds timeout) {
  session.send({{"op", "invoke"},
                {"url", "corvanta://localhost/splash.html"},
                {"label", "main"},
                {"key", key},
                {"args", args},
                {"id", id}});
  return session.wait_for(
      [&](const json& r) { return is_op(r, "invoke-result") && r.value("id", -1) == id; }, timeout);
}

// `$PPID` is fixed when the script starts. The loop therefore probes the parent with `kill -0`,
// and the comparison with 1 covers a parent that was gone before that.
const char* const kQuietServerScript =
    "#!/bin/sh\n"
    "trap 'exit 0' TERM\n"
    "echo started\n"
    "while [ \"$PPID\" -ne 1 ] && kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n"
    "exit 0\n";

void ShellSessionTest::start_shell(std::vector<std::string> args, bool wait_ready) {
  m_folder.write_server(kQuietServerScript);
  m_session = std::make_unique<HeadlessSession>(HeadlessSession::Options{
      .executable = m_folder.shell(),
      .env = {{"HOME", m_folder.dir().string()}},
      .args = std::move(args),
  });
  if (wait_ready) {
    // ASSERT_TRUE only returns from this function; the calling test runs on unless it checks for
    // the fatal failure itself.
    ASSERT_TRUE(m_session->wait_for_op("ready", std::chrono::seconds(10)));
  }
}

void ShellSessionTest::TearDown() {
  // A shell that does not quit within the ten seconds below is killed by the session's destructor.
  // `m_session` is declared after `m_folder`, so it goes first, before the folder is removed.
  if (!m_session || m_session->wait_exit(std::chrono::milliseconds(50))) return;
  m_session->send({{"op", "tray-menu"}, {"id", "quit"}});
  m_session->wait_exit(std::chrono::seconds(10));
}

bool demo_port_in_use() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(4890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool in_use = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return in_use;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last question after the limit, so a limit of 0 still asks once.
  return done();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvanta::testing
