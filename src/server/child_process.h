#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "server/sidecar_event.h"

namespace corvanta {

struct CommandOptions {
  std::string program;  // absolute path of the executable
  std::vector<std::string> args;
  // Set on top of the inherited environment, overriding inherited values.
  std::vector<std::pair<std::string, std::string>> env;
  // Runs the program in a process group of its own with a guardian (see spawn_child), so that
  // every process it starts ends with it and with the shell.
  bool guarded_group = false;
};

class EventQueue;
class ProcessRecord;
class GuardedGroup;

// The receiving end of a child's events. The queue holds at most one event, so producers wait
// while the consumer is busy and nothing is lost. Single consumer. Destroying it while the child
// still runs is allowed: the facility then drains and discards the output and still reaps the
// child.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventQueue> queue);
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // Blocks for the next event; nullopt once every producer has finished.
  std::optional<SidecarEvent> recv();

 private:
  std::shared_ptr<EventQueue> m_queue;
};

// The handle of a running child: its process id and the write end of its standard input.
// Releasing it closes standard input; it neither signals nor waits for the process.
// pid() and signal_if_running() may be called from any thread.
class SidecarChild {
 public:
  SidecarChild(std::shared_ptr<ProcessRecord> process, UniqueFd stdin_writer,
               std::shared_ptr<GuardedGroup> group = nullptr);
  SidecarChild(SidecarChild&&) noexcept;
  SidecarChild& operator=(SidecarChild&&) noexcept;
  ~SidecarChild();

  std::uint32_t pid() const;
  // Sends `signal_number` unless the child has already been reaped, so that a recycled
  // process id is never signalled. Returns false when nothing was sent.
  bool signal_if_running(int signal_number) const;
  // Blocks until the child has ended or `limit` has passed; true when it has ended.
  bool wait_for_exit(std::chrono::milliseconds limit) const;

  // Ends the child and, in a guarded group, every process of its group: one SIGTERM to all of
  // them, then up to `grace` for them to end, then SIGKILL to what is left (the guardian
  // included). Without a group, the child alone gets the SIGTERM and nothing stronger. Blocks;
  // true when everything ended within the grace period.
  bool end(std::chrono::milliseconds grace);

 private:
  std::shared_ptr<ProcessRecord> m_process;
  UniqueFd m_stdin;
  std::shared_ptr<GuardedGroup> m_group;
};

// Starts `options.program` with standard input, output and error piped. Two reader threads
// cut the output into lines (line feed first, else carriage return, terminator kept; an
// unterminated rest comes last) through 8192-byte reads; a waiter thread sends Terminated
// only after both readers have finished. The child gets the shell's environment with
// `options.env` applied, the shell's working directory, an empty signal mask, default handling
// of SIGPIPE and the termination signals, and no descriptors besides its standard streams. A
// program that cannot be executed fails here with the system's description (errno_text).
//
// The child gets SIGTERM from the kernel when the calling thread ends, so that it never outlives
// the shell, however the shell ends (a crash, SIGKILL, a lost display). Call it from a thread that
// lives for the whole run, such as the UI thread: a short-lived thread would end the child with it.
//
// With `guarded_group` the kernel's signal is not asked for: it reaches only the child, not a
// wrapper's program or a worker, and comes again each time one of the shell's threads ends. A
// guardian (a small /bin/sh script) leads a new process group and the child joins it. The
// guardian waits for the end of a pipe only this process writes to, which closes however this
// process ends; it then sends the group one SIGTERM and, after the grace period, SIGKILL. It
// ignores SIGTERM itself, and while it lives the group's id cannot name another group. Without a
// guardian (it could not be started) the child is started as without `guarded_group`.
Result<std::pair<EventReceiver, SidecarChild>> spawn_child(const CommandOptions& options);

}  // namespace corvanta
