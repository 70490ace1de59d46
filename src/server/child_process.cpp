#include "server/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/thread_safety.h"
#include "base/try.h"
#include "server/line_cutter.h"
#include "system/system.h"

namespace corvanta {

// The single-slot queue between the three producers (two readers, one waiter) and the one
// consumer. Once the consumer is gone the queue is closed and producers discard their events
// instead of waiting for a slot that nobody will empty.
class EventQueue {
 public:
  explicit EventQueue(int producers) : m_producers(producers) {}

  void send(SidecarEvent event) {
    spin_until([this] { return !m_full.load(std::memory_order_acquire); });
    MutexLock lock(m_mutex);
    while (m_slot && !m_closed) lock.wait(m_not_full);
    if (m_closed) return;
    m_slot.emplace(std::move(event));
    m_full.store(true, std::memory_order_release);
    m_not_empty.notify_one();
  }

  void producer_finished() {
    MutexLock lock(m_mutex);
    if (--m_producers == 0) {
      m_drained.store(true, std::memory_order_release);
      m_not_empty.notify_all();
    }
  }

  std::optional<SidecarEvent> receive() {
    spin_until([this] {
      return m_full.load(std::memory_order_acquire) || m_drained.load(std::memory_order_acquire);
    });
    MutexLock lock(m_mutex);
    while (!m_slot && m_producers != 0) lock.wait(m_not_empty);
    if (!m_slot) return std::nullopt;
    std::optional<SidecarEvent> event = std::move(m_slot);
    m_slot.reset();
    m_full.store(false, std::memory_order_release);
    m_not_full.notify_one();
    return event;
  }

  void close() {
    MutexLock lock(m_mutex);
    m_closed = true;
    m_slot.reset();
    m_full.store(false, std::memory_order_release);
    m_not_full.notify_all();
  }

 private:
  // With one slot every line is a hand-over between two threads. Sleeping on the condition
  // variable for each one costs two wake-ups per line, so each side first polls the slot for a
  // few microseconds; a busy peer on another core usually frees or fills it by then.
  template <typename Ready>
  static void spin_until(Ready ready) {
    static const bool multi_core = std::thread::hardware_concurrency() > 1;
    if (!multi_core) return;
    for (int i = 0; i < kSpinLimit; ++i) {
      if (ready()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  static constexpr int kSpinLimit = 4000;

  Mutex m_mutex;
  std::condition_variable m_not_full;
  std::condition_variable m_not_empty;
  std::optional<SidecarEvent> m_slot GUARDED_BY(m_mutex);
  int m_producers GUARDED_BY(m_mutex);
  bool m_closed GUARDED_BY(m_mutex) = false;
  // Mirrors of the state above for the lock-free polling; the mutex still decides.
  std::atomic<bool> m_full{false};
  std::atomic<bool> m_drained{false};
};

// Shared by the handle and the waiter thread. The waiter reaps the child under the mutex and
// signals are only sent under it while the child is unreaped, so a process id that the system
// has handed to another process is never signalled.
class ProcessRecord {
 public:
  explicit ProcessRecord(pid_t pid) : m_pid(pid) {}

  pid_t pid() const { return m_pid; }

  bool signal_if_running(int signal_number) {
    MutexLock lock(m_mutex);
    if (m_reaped) return false;
    return ::kill(m_pid, signal_number) == 0;
  }

  // Reaps the child, which must have ended already. Returns the wait status or the errno.
  std::expected<int, int> reap() {
    MutexLock lock(m_mutex);
    m_reaped = true;
    m_ended.notify_all();
    int status = 0;
    pid_t result = 0;
    do {
      result = ::waitpid(m_pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return std::unexpected(errno);
    return status;
  }

  // After a failed wait the child can no longer be told apart from a successor.
  void forget() {
    MutexLock lock(m_mutex);
    m_reaped = true;
    m_ended.notify_all();
  }

  bool wait_until_reaped(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(m_mutex);
    return lock.wait_until(m_ended, deadline, [this]() REQUIRES(m_mutex) { return m_reaped; });
  }

 private:
  Mutex m_mutex;
  std::condition_variable m_ended;
  const pid_t m_pid;
  bool m_reaped GUARDED_BY(m_mutex) = false;
};

// The process group of a guarded child and its guardian. The guardian's input stays open for as
// long as this process runs (it is never closed on purpose: its end is the guardian's cue), unless
// the group is ended here first.
class GuardedGroup {
 public:
  GuardedGroup(pid_t guardian, int guardian_input)
      : m_guardian(guardian), m_guardian_input(guardian_input) {}

  pid_t id() const { return m_guardian; }

  // The guardian keeps the group's id in use until it is collected, so the group signalled is
  // always this one.
  bool signal(int signal_number) {
    MutexLock lock(m_mutex);
    if (m_collected) return false;
    return ::kill(-m_guardian, signal_number) == 0;
  }

  // Everything but the guardian has ended.
  bool only_guardian_left() const { return system::running_processes_in_group(m_guardian) <= 1; }

  // SIGKILL to what is left, the guardian included, which is then collected.
  void finish() {
    MutexLock lock(m_mutex);
    if (m_collected) return;
    ::kill(-m_guardian, SIGKILL);
    int status = 0;
    while (::waitpid(m_guardian, &status, 0) < 0 && errno == EINTR) {
    }
    m_collected = true;
    ::close(m_guardian_input);
  }

 private:
  Mutex m_mutex;
  const pid_t m_guardian;
  const int m_guardian_input;
  bool m_collected GUARDED_BY(m_mutex) = false;
};

EventReceiver::EventReceiver(std::shared_ptr<EventQueue> queue) : m_queue(std::move(queue)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    if (m_queue) m_queue->close();
    m_queue = std::move(other.m_queue);
  }
  return *this;
}
EventReceiver::~EventReceiver() {
  if (m_queue) m_queue->close();
}

std::optional<SidecarEvent> EventReceiver::recv() {
  if (!m_queue) return std::nullopt;
  return m_queue->receive();
}

SidecarChild::SidecarChild(std::shared_ptr<ProcessRecord> process, UniqueFd stdin_writer,
                           std::shared_ptr<GuardedGroup> group)
    : m_process(std::move(process)), m_stdin(std::move(stdin_writer)), m_group(std::move(group)) {}
SidecarChild::SidecarChild(SidecarChild&&) noexcept = default;
SidecarChild& SidecarChild::operator=(SidecarChild&&) noexcept = default;
SidecarChild::~SidecarChild() = default;

std::uint32_t SidecarChild::pid() const {
  return m_process ? static_cast<std::uint32_t>(m_process->pid()) : 0;
}

bool SidecarChild::signal_if_running(int signal_number) const {
  return m_process && m_process->signal_if_running(signal_number);
}

bool SidecarChild::wait_for_exit(std::chrono::milliseconds limit) const {
  return !m_process || m_process->wait_until_reaped(std::chrono::steady_clock::now() + limit);
}

bool SidecarChild::end(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (!m_group) {
    (void)signal_if_running(SIGTERM);
    return wait_for_exit(grace);
  }
  // One SIGTERM for the whole group, even when the child has ended already: what it started
  // may still run.
  (void)m_group->signal(SIGTERM);
  bool ended = wait_for_exit(grace);
  while (ended && !m_group->only_guardian_left()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ended = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_group->finish();
  return ended;
}

namespace {

constexpr std::size_t kReadBufferSize = 8192;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Keeps a descriptor away from 0, 1 and 2 so that the child's dup2 onto its standard streams
// cannot overwrite another of the pipes when the shell itself runs with a standard stream closed.
Result<UniqueFd> above_standard_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno_error(errno));
  return UniqueFd(moved);
}

Result<Pipe> make_pipe() {
  auto fds = system::make_pipe();
  if (!fds) return std::unexpected(errno_error(fds.error()));
  UniqueFd read_end((*fds)[0]);
  UniqueFd write_end((*fds)[1]);
  return Pipe{TRY(above_standard_streams(std::move(read_end))),
              TRY(above_standard_streams(std::move(write_end)))};
}

std::string_view variable_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment with `overrides` replacing variables of the same name; variables
// the shell does not have are added at the end.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool overridden = false;
    for (const auto& [name, value] : overrides) {
      if (variable_name(text) == name) {
        overridden = true;
        break;
      }
    }
    if (!overridden) entries.emplace_back(text);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    bool later_override = false;
    for (std::size_t j = i + 1; j < overrides.size(); ++j) {
      if (overrides[j].first == overrides[i].first) later_override = true;
    }
    if (!later_override) entries.push_back(overrides[i].first + "=" + overrides[i].second);
  }
  return entries;
}

// The system takes these as C strings: an embedded NUL would silently cut them short, and a
// variable name holding "=" would turn into a different variable.
bool representable(const CommandOptions& options) {
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (options.program.empty() || has_nul(options.program)) return false;
  for (const std::string& arg : options.args) {
    if (has_nul(arg)) return false;
  }
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return false;
    }
  }
  return true;
}

std::vector<char*> pointer_list(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The signals whose handling the child gets back to the default: the shell ignores SIGPIPE and
// handles or blocks the termination signals.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGTERM, SIGINT, SIGHUP};

// Starts the program from the calling thread, whose end sends the child SIGTERM (see
// spawn_child). An exec failure comes back as its errno.
Result<pid_t> start_program(const std::string& program, std::vector<char*>& argv,
                            std::vector<char*>& envp, const Pipe& in, const Pipe& out,
                            const Pipe& err, pid_t process_group) {
  Pipe report = TRY(make_pipe());
  const pid_t pid = system::start_child({
      .in = in.read_end.get(),
      .out = out.write_end.get(),
      .err = err.write_end.get(),
      .report = report.write_end.get(),
      // In a guarded group the guardian ends the child; the kernel's signal would come again
      // with every thread of the shell that ends.
      .death_signal = process_group > 0 ? 0 : SIGTERM,
      .process_group = process_group,
      .default_signals = kDefaultedSignals,
      .default_signal_count = std::size(kDefaultedSignals),
      .program = program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
  });
  if (pid < 0) return std::unexpected(errno_error(errno));
  report.write_end.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.read_end.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return pid;  // closed by the exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(errno_error(error));
}

// The guardian's whole program: wait for the end of its input, then end the group (itself last).
// Its grace period is the shell's own for a quit.
constexpr const char* kGuardianScript =
    "trap '' TERM INT HUP; read -r _; kill -TERM 0; sleep 3; kill -KILL 0";

// Starts the guardian as the leader of a new process group; its input is the read end of a pipe
// whose write end (returned, close-on-exec) only this process holds.
std::optional<std::pair<pid_t, UniqueFd>> start_guardian() {
  auto input = make_pipe();
  auto report = make_pipe();
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!input || !report || !null) return std::nullopt;
  auto null_out = above_standard_streams(std::move(null));
  if (!null_out) return std::nullopt;
  char program[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string script = kGuardianScript;
  char name[] = "corvanta-guardian";
  char* argv[] = {program, dash_c, script.data(), name, nullptr};
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  static constexpr int kAllSignals[] = {SIGPIPE, SIGTERM, SIGINT, SIGHUP};
  const pid_t pid = system::start_child({
      .in = input->read_end.get(),
      .out = null_out->get(),
      .err = null_out->get(),
      .report = report->write_end.get(),
      .death_signal = 0,
      .process_group = 0,
      .default_signals = kAllSignals,
      .default_signal_count = std::size(kAllSignals),
      .program = program,
      .argv = argv,
      .envp = envp,
  });
  if (pid < 0) return std::nullopt;
  report->write_end.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read_end.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  return std::pair<pid_t, UniqueFd>(pid, std::move(input->write_end));
}

void read_lines(UniqueFd fd, SidecarEvent::Kind kind, EventQueue& queue) {
  LineCutter cutter;
  std::array<char, kReadBufferSize> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      queue.send(SidecarEvent{.kind = SidecarEvent::Kind::Error, .data = errno_text(errno)});
      return;
    }
    if (count == 0) break;
    cutter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    while (auto line = cutter.next_line()) {
      queue.send(SidecarEvent{.kind = kind, .data = std::move(*line)});
    }
  }
  if (auto rest = cutter.finish()) queue.send(SidecarEvent{.kind = kind, .data = std::move(*rest)});
}

SidecarEvent termination_event(int status) {
  SidecarEvent event{.kind = SidecarEvent::Kind::Terminated};
  if (WIFEXITED(status)) event.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) event.signal = WTERMSIG(status);
  return event;
}

// Waits for the child without reaping it first, so that it stays a zombie (and its id stays
// taken) until the record is marked reaped under its lock.
SidecarEvent wait_for_exit(ProcessRecord& process) {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    process.forget();
    return SidecarEvent{.kind = SidecarEvent::Kind::Error, .data = errno_text(error)};
  }
  const auto status = process.reap();
  if (!status) {
    return SidecarEvent{.kind = SidecarEvent::Kind::Error, .data = errno_text(status.error())};
  }
  return termination_event(*status);
}

}  // namespace

Result<std::pair<EventReceiver, SidecarChild>> spawn_child(const CommandOptions& options) {
  if (!representable(options)) {
    return fail(Error::Kind::InvalidInput,
                "nul byte, empty name or \"=\" in a program, argument or environment variable");
  }
  Pipe in = TRY(make_pipe());
  Pipe out = TRY(make_pipe());
  Pipe err = TRY(make_pipe());

  std::vector<std::string> arguments;
  arguments.reserve(options.args.size() + 1);
  arguments.push_back(options.program);
  arguments.insert(arguments.end(), options.args.begin(), options.args.end());
  std::vector<std::string> environment = child_environment(options.env);
  std::vector<char*> argv = pointer_list(arguments);
  std::vector<char*> envp = pointer_list(environment);

  std::shared_ptr<GuardedGroup> group;
  if (options.guarded_group) {
    if (auto guardian = start_guardian())
      group = std::make_shared<GuardedGroup>(guardian->first, guardian->second.release());
  }
  auto started = start_program(options.program, argv, envp, in, out, err, group ? group->id() : -1);
  if (!started) {
    if (group) group->finish();
    return std::unexpected(started.error());
  }
  const pid_t pid = *started;

  // The child holds its own copies now; closing ours lets the readers see end of stream.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();

  auto queue = std::make_shared<EventQueue>(3);
  auto process = std::make_shared<ProcessRecord>(pid);
  auto readers_done = std::make_shared<std::latch>(2);

  try {
    std::thread([fd = std::move(out.read_end), queue, readers_done]() mutable {
      read_lines(std::move(fd), SidecarEvent::Kind::Stdout, *queue);
      readers_done->count_down();
      queue->producer_finished();
    }).detach();
    std::thread([fd = std::move(err.read_end), queue, readers_done]() mutable {
      read_lines(std::move(fd), SidecarEvent::Kind::Stderr, *queue);
      readers_done->count_down();
      queue->producer_finished();
    }).detach();
    std::thread([process, queue, readers_done] {
      SidecarEvent last = wait_for_exit(*process);
      // Terminated comes after all output, even when the child's own children keep the
      // output pipes open after it has ended.
      readers_done->wait();
      queue->send(std::move(last));
      queue->producer_finished();
    }).detach();
  } catch (const std::system_error& failure) {
    // Without its waiter the child would never be reaped: end it here instead.
    queue->close();
    ::kill(pid, SIGKILL);
    process->reap();
    if (group) group->finish();
    return std::unexpected(errno_error(failure.code().value()));
  }

  return std::pair<EventReceiver, SidecarChild>(
      EventReceiver(std::move(queue)),
      SidecarChild(std::move(process), std::move(in.write_end), std::move(group)));
}

}  // namespace corvanta
