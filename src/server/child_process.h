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
};

class EventQueue;
class ProcessRecord;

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
  SidecarChild(std::shared_ptr<ProcessRecord> process, UniqueFd stdin_writer);
  SidecarChild(SidecarChild&&) noexcept;
  SidecarChild& operator=(SidecarChild&&) noexcept;
  ~SidecarChild();

  std::uint32_t pid() const;
  // Sends `signal_number` unless the child has already been reaped, so that a recycled
  // process id is never signalled. Returns false when nothing was sent.
  bool signal_if_running(int signal_number) const;
  // Blocks until the child has ended or `limit` has passed; true when it has ended.
  bool wait_for_exit(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<ProcessRecord> m_process;
  UniqueFd m_stdin;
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
Result<std::pair<EventReceiver, SidecarChild>> spawn_child(const CommandOptions& options);

}  // namespace corvanta
