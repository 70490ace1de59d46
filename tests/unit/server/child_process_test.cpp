/*
 * Starts real programs such as /bin/sh, seq and cat through spawn_child and checks what comes back
 * from the two halves it returns: the event receiver and the child handle. A typical test spawns,
 * lets drain read the queue until it ends, then picks the result apart with payloads or joined for
 * the output and termination for the exit. The handle half is tested by sending signals, by
 * waiting with a limit and by destroying it while the receiver lives on. Some tests change
 * process-wide state such as signal dispositions or environment variables before spawning, because
 * a child inherits that state at the moment it is started.
 */
#include "server/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/line_cutter.h"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using Kind = SidecarEvent::Kind;

// Ends the test binary when a test hangs, instead of leaving ctest to wait for its own limit.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock lock(m_mutex);
          // wait_for returns the predicate's value, so a spurious wake-up goes back to waiting,
          // and false means the limit passed with m_done still unset.
          if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
            std::fprintf(stderr, "watchdog: test still running after %llds\n",
                         static_cast<long long>(limit.count()));
            // Aborting from this thread works even while the test's own thread is blocked, for
            // example in recv.
            std::abort();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      // The flag changes under the mutex so that the helper thread cannot test it, miss the
      // notification and then sleep until the limit.
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    // A std::thread destroyed while still joinable terminates the program, and the thread uses the
    // members above until it returns.
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  // Declared last because members are initialised in this order: the thread starts running at once
  // and uses the mutex, the condition variable and the flag.
  std::thread m_thread;
};

// Unwraps the result of spawn_child for tests that need a running child. On failure there is no
// pair to return, so it records the reason and ends the whole binary rather than the one test.
std::pair<EventReceiver, SidecarChild> spawn_or_fail(CommandOptions options) {
  auto spawned = spawn_child(options);
  if (!spawned) {
    ADD_FAILURE() << "spawn failed: " << spawned.error().message;
    std::abort();
  }
  return std::move(*spawned);
}

// The child is the shell itself, so its pid and exit status are the shell's. A script that ends in
// exec hands that same pid to the program it names.
std::pair<EventReceiver, SidecarChild> spawn_shell(const std::string& script) {
  return spawn_or_fail({.program = "/bin/sh", .args = {"-c", script}});
}

// Blocks until the queue ends, which can be long after the first event, so the child must be able
// to finish by itself or have been signalled before this is called.
std::vector<SidecarEvent> drain(EventReceiver& events) {
  std::vector<SidecarEvent> all;
  while (auto event = events.recv()) all.push_back(std::move(*event));
  return all;
}

// Keeps the order within one kind but drops the order between kinds. Stdout and stderr are
// separate streams, so the tests compare them one at a time.
std::vector<std::string> payloads(const std::vector<SidecarEvent>& events, Kind kind) {
  std::vector<std::string> lines;
  for (const SidecarEvent& event : events) {
    if (event.kind == kind) lines.push_back(event.data);
  }
  return lines;
}

// The output as one string, for checks that do not care how it was cut.
std::string joined(const std::vector<SidecarEvent>& events, Kind kind) {
  std::string text;
  for (const std::string& line : payloads(events, kind)) text += line;
  return text;
}

// Exactly one Terminated, and it is the last event.
const SidecarEvent& termination(const std::vector<SidecarEvent>& events) {
  // Static because the function returns a reference, which must stay valid after the return. In
  // the normal case the reference points into the caller's vector and lives as long as that does.
  static const SidecarEvent missing{.kind = Kind::Error, .data = "no events"};
  if (events.empty()) {
    ADD_FAILURE() << "no events at all";
    return missing;
  }
  std::size_t count = 0;
  // Counts over the whole list, so a second Terminated earlier in the queue is caught even when
  // the last event looks right.
  for (const SidecarEvent& event : events) count += event.kind == Kind::Terminated ? 1 : 0;
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(events.back().kind, Kind::Terminated) << "last event: " << events.back().data;
  return events.back();
}

// One script and what it must produce. A child ends either with a status or by a signal, so each
// row fills one of code and signal and leaves the other empty.
struct RunCase {
  const char* name;
  const char* script;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of a dump of the object's bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

class ChildRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(ChildRunTest, DeliversBothStreamsThenTerminated) {
  // Declared before the child and the receiver, so it is destroyed after them and its limit covers
  // their destructors too.
  Watchdog watchdog(30s);
  const RunCase& c = GetParam();
  auto [events, child] = spawn_shell(c.script);
  const std::vector<SidecarEvent> all = drain(events);
  EXPECT_EQ(payloads(all, Kind::Stdout), c.out);
  EXPECT_EQ(payloads(all, Kind::Stderr), c.err);
  EXPECT_TRUE(payloads(all, Kind::Error).empty());
  const SidecarEvent& last = termination(all);
  // Both optionals are compared whole: for KilledBySignal the code must be empty, not 0, and the
  // signal must be 9.
  EXPECT_EQ(last.code, c.code);
  EXPECT_EQ(last.signal, c.signal);
  // The queue stays ended.
  EXPECT_FALSE(events.recv());
}

// The two carriage return rows differ in timing. In "a\rb\n" more bytes follow in the same write
// and the line stays one event. After "12%\r" the script sleeps 0.2 s, so the carriage return is
// the last byte to have arrived, and the progress figure is delivered by itself before "done\n".
INSTANTIATE_TEST_SUITE_P(
    Table, ChildRunTest,
    testing::Values(
        RunCase{"ExitZero", "echo out; echo err >&2", {"out\n"}, {"err\n"}, 0, std::nullopt},
        RunCase{"ExitThree",
                "echo one; echo two; echo bad >&2; exit 3",
                {"one\n", "two\n"},
                {"bad\n"},
                3,
                std::nullopt},
        RunCase{"KilledBySignal", "echo before; kill -9 $$", {"before\n"}, {}, std::nullopt, 9},
        RunCase{"CarriageReturnInsideLineInOneWrite",
                "printf 'a\\rb\\n'",
                {"a\rb\n"},
                {},
                0,
                std::nullopt},
        RunCase{"ProgressFigureThenLine",
                "printf '12%%\\r'; sleep 0.2; printf 'done\\n'",
                {"12%\r", "done\n"},
                {},
                0,
                std::nullopt},
        RunCase{"UnterminatedLastOutput",
                "printf 'tail'; printf 'errtail' >&2",
                {"tail"},
                {"errtail"},
                0,
                std::nullopt},
        RunCase{"NoOutput", "exit 0", {}, {}, 0, std::nullopt}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST(ChildProcess, LineLongerThanTheReadBufferIsOneEvent) {
  Watchdog watchdog(30s);
  auto [events, child] = spawn_shell("head -c 20000 /dev/zero | tr '\\0' x; echo; printf y");
  const std::vector<SidecarEvent> all = drain(events);
  // The first event holds 20001 bytes, the newline from echo included. The "y" has no newline and
  // must still arrive, as an event of its own.
  EXPECT_EQ(payloads(all, Kind::Stdout),
            (std::vector<std::string>{std::string(20000, 'x') + "\n", "y"}));
  EXPECT_EQ(termination(all).code, 0);
}

// A server that prints without ever ending its line must not make the shell hold it all.
TEST(ChildProcess, EndlessLineArrivesInBoundedPiecesWithNothingLost) {
  Watchdog watchdog(60s);
  constexpr std::size_t kLimit = LineCutter::kDefaultLimit;
  auto [events, child] = spawn_shell("head -c 3145733 /dev/zero | tr '\\0' x; printf 'end\\n'");
  const std::vector<SidecarEvent> all = drain(events);
  const std::vector<std::string> lines = payloads(all, Kind::Stdout);
  // 3145733 is 3 * 1048576 + 5, and "end\n" adds 4 bytes. Cut into pieces of 1048576 bytes, that
  // makes three full pieces and a rest of 9 bytes, "xxxxxend\n".
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) EXPECT_LE(line.size(), kLimit);
  // Joining the pieces shows that no byte was lost, doubled or reordered at a cut, wherever the
  // cuts fell.
  EXPECT_EQ(joined(all, Kind::Stdout), std::string(3145733, 'x') + "end\n");
  EXPECT_EQ(termination(all).code, 0);
}

TEST(ChildProcess, GrandchildHoldingThePipesDelaysTerminated) {
  Watchdog watchdog(30s);
  // The background subshell inherits the write ends of both pipes and keeps them open after the
  // shell has exited. Its output a second later must still come before Terminated, which carries
  // the shell's own status 0.
  auto [events, child] = spawn_shell("(sleep 1; echo late; echo late-err >&2) & exit 0");
  const std::vector<SidecarEvent> all = drain(events);
  EXPECT_EQ(payloads(all, Kind::Stdout), std::vector<std::string>{"late\n"});
  EXPECT_EQ(payloads(all, Kind::Stderr), std::vector<std::string>{"late-err\n"});
  EXPECT_EQ(termination(all).code, 0);
}

TEST(ChildProcess, SlowConsumerLosesNothing) {
  Watchdog watchdog(90s);
  constexpr int kLines = 200000;
  // The numbers 1 to 200000 with their newlines make 1288895 bytes.
  auto [events, child] =
      spawn_or_fail({.program = "/usr/bin/seq", .args = {"1", std::to_string(kLines)}});
  // Gives seq time to fill the queue and the pipe while nobody receives. The check after it uses
  // signal 0, which delivers nothing and just asks whether the process can be signalled.
  std::this_thread::sleep_for(300ms);
  // Far more output than a pipe holds: the child must be held up by the full queue.
  EXPECT_TRUE(child.signal_if_running(0));
  const std::vector<SidecarEvent> all = drain(events);
  const std::vector<std::string> lines = payloads(all, Kind::Stdout);
  // Must be an ASSERT: the loop below indexes up to kLines and would read past the end of a
  // shorter vector.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(lines[static_cast<std::size_t>(i)], std::to_string(i + 1) + "\n") << "line " << i;
  }
  EXPECT_EQ(termination(all).code, 0);
}

TEST(ChildProcess, DroppedReceiverLetsTheChildFinishAndBeReaped) {
  Watchdog watchdog(60s);
  // Kept as a pair instead of a structured binding, so that the receiver can be moved into a
  // shorter scope than the child handle.
  auto spawned = spawn_or_fail({.program = "/usr/bin/seq", .args = {"1", "1000000"}});
  SidecarChild child = std::move(spawned.second);
  {
    EventReceiver events = std::move(spawned.first);
    // One received event proves that output is flowing before the receiver is dropped at the end
    // of this block.
    ASSERT_TRUE(events.recv());
  }
  // With nobody receiving, the readers must drain the pipes instead of waiting for a free
  // slot, so the child ends and the waiter reaps it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // This limit of 30 s is shorter than the watchdog's 60 s, so a child that stays stuck shows up
  // as a failed expectation and not as an abort.
  while (child.signal_if_running(0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(child.signal_if_running(0));
}

struct FailureCase {
  const char* name;
  std::string program;
  std::string message;
  Error::Kind kind;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds the directory shared by the rows of the table. It is made once before the first row and
// removed after the last.
class SpawnFailureTest : public testing::TestWithParam<FailureCase> {
 protected:
  static void SetUpTestSuite() {
    // The pid in the name keeps test processes running at the same time out of each other's
    // directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("corvanta-process-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its mode is set to one without execute permission.
    std::ofstream(dir / "plain") << "#!/bin/sh\necho never\n";
    ::chmod((dir / "plain").c_str(), 0644);
    s_dir = dir;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(s_dir); }
  static std::filesystem::path s_dir;
};
std::filesystem::path SpawnFailureTest::s_dir;

TEST_P(SpawnFailureTest, FailsWithTheSystemDescription) {
  const FailureCase& c = GetParam();
  // Absolute paths are used as they are, others are placed in the suite's directory: "plain"
  // becomes s_dir/plain, while "/tmp" stays "/tmp".
  const std::string program = c.program.starts_with("/") ? c.program : (s_dir / c.program).string();
  auto spawned = spawn_child({.program = program});
  ASSERT_FALSE(spawned) << "spawned " << program;
  EXPECT_EQ(spawned.error().message, c.message);
  EXPECT_EQ(spawned.error().kind, c.kind);
}

// Executing a directory fails with the same error as executing a file without execute permission,
// so the last two rows expect the same text and kind.
INSTANTIATE_TEST_SUITE_P(
    Table, SpawnFailureTest,
    testing::Values(FailureCase{"Missing", "missing-server",
                                "No such file or directory (os error 2)", Error::Kind::NotFound},
                    FailureCase{"MissingDirectory", "/nonexistent-corvanta-dir/server",
                                "No such file or directory (os error 2)", Error::Kind::NotFound},
                    FailureCase{"NotExecutable", "plain", "Permission denied (os error 13)",
                                Error::Kind::PermissionDenied},
                    FailureCase{"Directory", "/tmp", "Permission denied (os error 13)",
                                Error::Kind::PermissionDenied}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(ChildProcess, RefusesCommandsTheSystemCannotTakeWhole) {
  // The explicit lengths keep the zero bytes inside the strings; without them the literal would
  // end at the first one. Passed on as C strings, the second program would be cut to /bin/true and
  // start, and the name "A=B" with value "c" would read as A with value "B=c". These must be
  // refused, not altered.
  const std::vector<CommandOptions> refused = {
      {.program = ""},
      {.program = std::string("/bin/true\0x", 11)},
      {.program = "/bin/true", .args = {std::string("a\0b", 3)}},
      {.program = "/bin/true", .env = {{"A=B", "c"}}},
      {.program = "/bin/true", .env = {{"", "c"}}},
      {.program = "/bin/true", .env = {{"A", std::string("c\0d", 3)}}},
  };
  for (const CommandOptions& options : refused) {
    auto spawned = spawn_child(options);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().kind, Error::Kind::InvalidInput);
  }
}

TEST(ChildProcess, EnvironmentOverridesAndInherits) {
  Watchdog watchdog(30s);
  ::setenv("HOME", "/home/corvanta-test", 1);
  ::setenv("CORVANTA_PROCESS_TEST_KEPT", "kept value", 1);
  // PATH is replaced, HOME and the KEPT variable are inherited, and the ADDED one is new, with an
  // equals sign in its value. The new PATH must still contain /usr/bin, since the script looks up
  // env and grep through it.
  auto [events, child] = spawn_or_fail(
      {.program = "/bin/sh",
       .args = {"-c",
                "printf '%s|%s|%s|%s' \"$PATH\" \"$HOME\" \"$CORVANTA_PROCESS_TEST_KEPT\" "
                "\"$CORVANTA_PROCESS_TEST_ADDED\"; env | grep -c '^PATH='"},
       .env = {{"PATH", "/opt/tools:/usr/bin"}, {"CORVANTA_PROCESS_TEST_ADDED", "a=b"}}});
  const std::vector<SidecarEvent> all = drain(events);
  // The printf ends without a newline, so the count from grep follows "a=b" directly. That count
  // is 1: the override takes the place of the inherited PATH and does not stand beside it.
  EXPECT_EQ(joined(all, Kind::Stdout), "/opt/tools:/usr/bin|/home/corvanta-test|kept value|a=b1\n");
  EXPECT_EQ(termination(all).code, 0);
  ::unsetenv("CORVANTA_PROCESS_TEST_KEPT");
}

TEST(ChildProcess, ArgumentsStartWithTheProgramPath) {
  Watchdog watchdog(30s);
  auto [events, child] =
      spawn_or_fail({.program = "/bin/cat", .args = {"/proc/self/cmdline", "/dev/null"}});
  const std::vector<SidecarEvent> all = drain(events);
  // The kernel shows the arguments with a zero byte after each: 9 + 19 + 10 = 38 bytes. The length
  // is given because the string contains those zero bytes.
  EXPECT_EQ(joined(all, Kind::Stdout),
            std::string("/bin/cat\0/proc/self/cmdline\0/dev/null\0", 38));
  EXPECT_EQ(termination(all).code, 0);
}

TEST(ChildProcess, WorkingDirectoryAndPidAreTheShells) {
  Watchdog watchdog(30s);
  auto [events, child] = spawn_shell("pwd -P; echo $$");
  const std::vector<SidecarEvent> all = drain(events);
  // pwd -P prints the path with symbolic links resolved, so the expected path has to be resolved
  // as well.
  const std::string cwd = std::filesystem::canonical(std::filesystem::current_path()).string();
  // $$ is the pid the shell sees for itself. Its match with pid() shows that the handle names the
  // shell directly and no process in between.
  EXPECT_EQ(payloads(all, Kind::Stdout),
            (std::vector<std::string>{cwd + "\n", std::to_string(child.pid()) + "\n"}));
}

TEST(ChildProcess, ReleasingTheHandleClosesStandardInput) {
  Watchdog watchdog(30s);
  auto spawned = spawn_or_fail({.program = "/bin/cat"});
  EventReceiver events = std::move(spawned.first);
  {
    SidecarChild child = std::move(spawned.second);
    // Gives cat time to start and to reach its read. With standard input already closed it would
    // have ended by the check below.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(child.signal_if_running(0)) << "cat should wait for input";
  }
  const std::vector<SidecarEvent> all = drain(events);
  // Status 0 shows that cat met the end of its input and left by itself; a child ended by a signal
  // would have no code.
  EXPECT_EQ(termination(all).code, 0);
}

TEST(ChildProcess, SignalsOnlyAnUnreapedChild) {
  Watchdog watchdog(30s);
  // With exec the signal reaches sleep itself. A sleep running as the shell's child would survive
  // it and hold the pipes open for the full 30 s.
  auto [events, child] = spawn_shell("echo ready; exec sleep 30");
  auto ready = events.recv();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->data, "ready\n");
  EXPECT_TRUE(child.signal_if_running(SIGTERM));
  const std::vector<SidecarEvent> all = drain(events);
  EXPECT_EQ(termination(all).signal, SIGTERM);
  EXPECT_FALSE(termination(all).code);
  // Terminated is sent after reaping: the id may now belong to someone else.
  EXPECT_FALSE(child.signal_if_running(SIGTERM));
  EXPECT_FALSE(child.signal_if_running(0));

  // Moving the handle must carry along the knowledge that the child was reaped, or the new handle
  // could signal a reused pid.
  SidecarChild moved = std::move(child);
  EXPECT_FALSE(moved.signal_if_running(0));
}

TEST(ChildProcess, FailedWaitIsReportedInsteadOfTerminated) {
  Watchdog watchdog(30s);
  // With SIGCHLD ignored the system reaps children itself, so waiting for one fails.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto spawned = spawn_child({.program = "/bin/echo", .args = {"out"}});
  ASSERT_TRUE(spawned) << spawned.error().message;
  // The drain comes before the old disposition is restored, because SIGCHLD must stay ignored
  // until the wait has failed and its error has been queued.
  const std::vector<SidecarEvent> all = drain(spawned->first);
  ::sigaction(SIGCHLD, &previous, nullptr);

  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, Kind::Stdout);
  EXPECT_EQ(all[0].data, "out\n");
  EXPECT_EQ(all[1].kind, Kind::Error);
  EXPECT_EQ(all[1].data, "No child processes (os error 10)");
  // The id can no longer be vouched for, so it is never signalled.
  EXPECT_FALSE(spawned->second.signal_if_running(0));
}

// The result also contains the descriptor the directory iterator itself uses, which is closed by
// the time the function returns.
std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

TEST(ChildProcess, NoDescriptorLeaksIntoTheChild) {
  Watchdog watchdog(30s);
  // A descriptor the test process holds without close-on-exec must not reach the child either.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  const std::set<int> before = open_descriptors();
  auto [events, child] = spawn_or_fail({.program = "/bin/ls", .args = {"/proc/self/fd"}});
  for (int fd : open_descriptors()) {
    // Descriptors open before the spawn are skipped, the deliberately inheritable one among them.
    // What remains was opened since, and must be marked close-on-exec so that a program started
    // later does not inherit it.
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // The directory iterator's own descriptor is already closed again (flags < 0).
    if (flags >= 0) {
      EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
    }
  }
  const std::vector<SidecarEvent> all = drain(events);
  // 0, 1 and 2 are the standard streams and 3 is the directory that ls opens to list them. A
  // leaked descriptor would add another number.
  EXPECT_EQ(payloads(all, Kind::Stdout), (std::vector<std::string>{"0\n", "1\n", "2\n", "3\n"}));
  EXPECT_EQ(termination(all).code, 0);
  ::close(inheritable);
}

// Returns what follows the colon, leading tab included, which std::stoull skips. A field that is
// not found gives an empty string, on which std::stoull throws.
std::string status_field(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  }
  return {};
}

TEST(ChildProcess, ChildStartsWithEmptyMaskAndDefaultSignalHandling) {
  Watchdog watchdog(30s);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  sigset_t previous_mask;
  // Blocked and ignored signals both survive fork and exec, so without a reset in the child this
  // setup would show up in its status. The old mask and handlers are saved here and put back right
  // after the spawn.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_pipe {};
  struct sigaction previous_int {};
  struct sigaction previous_hup {};
  ::sigaction(SIGPIPE, &ignore, &previous_pipe);
  ::sigaction(SIGINT, &ignore, &previous_int);
  ::sigaction(SIGHUP, &ignore, &previous_hup);

  auto spawned = spawn_child({.program = "/bin/cat", .args = {"/proc/self/status"}});

  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGHUP, &previous_hup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  // Checked after the restore because a failing ASSERT returns from the test at once and would
  // leave the altered signal state to the tests that follow.
  ASSERT_TRUE(spawned) << spawned.error().message;
  const std::vector<SidecarEvent> all = drain(spawned->first);
  const std::string status = joined(all, Kind::Stdout);
  EXPECT_EQ(std::stoull(status_field(status, "SigBlk"), nullptr, 16), 0u);
  const unsigned long long ignored = std::stoull(status_field(status, "SigIgn"), nullptr, 16);
  for (int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
    // Signal n is bit n - 1 of the mask: SIGTERM is 15, so its bit is 1 << 14, or 0x4000.
    EXPECT_EQ(ignored & (1ull << (signal_number - 1)), 0u) << "signal " << signal_number;
  }
  EXPECT_EQ(termination(all).code, 0);
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

// The kernel ends the child when the thread that spawned it ends, however it ends: that is what
// keeps a server from outliving a crashed or killed shell, and why the shell spawns it from a
// thread that lives for the whole run.
TEST(ChildProcess, ChildEndsWithTheThreadThatSpawnedIt) {
  Watchdog watchdog(60s);
  // Lives outside the thread so that the receiver and the handle outlast it; the thread's end is
  // then the one thing that can end this child early.
  std::optional<std::pair<EventReceiver, SidecarChild>> short_lived;
  std::thread([&] { short_lived.emplace(spawn_shell("echo ready; exec sleep 30")); }).join();
  auto [events, child] = spawn_shell("echo ready; exec sleep 30");

  const std::vector<SidecarEvent> ended = drain(short_lived->first);
  // Without the signal tied to the thread's end, sleep would run its 30 s and finish with a status
  // instead.
  EXPECT_EQ(termination(ended).signal, SIGTERM);
  // The one spawned by this thread, which still runs, is untouched.
  EXPECT_TRUE(child.signal_if_running(0));
  EXPECT_TRUE(child.signal_if_running(SIGKILL));
  // The temporary vector lives until the comparison has been made, so the reference returned by
  // termination is still valid here.
  EXPECT_EQ(termination(drain(events)).signal, SIGKILL);
}

TEST(ChildProcess, WaitForExitReturnsWhenTheChildHasEndedOrAtTheLimit) {
  Watchdog watchdog(60s);
  // The trap is set before "ready" is printed, so once that event has arrived SIGTERM is certain
  // to be ignored.
  auto [events, child] = spawn_shell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  auto ready = events.recv();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(child.signal_if_running(SIGTERM));
  EXPECT_FALSE(child.wait_for_exit(300ms)) << "the child ignores SIGTERM and still runs";
  // Receives in the background while this thread waits for the exit. It holds a reference to
  // events, so it must be joined before the test returns.
  std::thread drainer([&events] { drain(events); });
  EXPECT_TRUE(child.signal_if_running(SIGKILL));
  // The 30 s are an upper limit: the call is expected to return as soon as the killed shell has
  // ended.
  EXPECT_TRUE(child.wait_for_exit(30s));
  // Once it has ended the answer comes without waiting.
  EXPECT_TRUE(child.wait_for_exit(0ms));
  drainer.join();
}

}  // namespace
}  // namespace corvanta
