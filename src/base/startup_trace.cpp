#include "base/startup_trace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace corvanta {

namespace {

long long monotonic_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The lines that open a trace: the exec time, which the kernel keeps in clock ticks since boot
// on the clock that includes suspend, shifted onto the monotonic clock every other mark uses;
// then what the process had used and loaded by its first mark.
std::string opening_lines() {
  char stat[1024] = {};
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return {};
  // Field 22; the command name in field 2 may hold spaces, so count from its closing bracket.
  const char* field = std::strrchr(stat, ')');
  for (int index = 2; field && index < 22; ++index) field = std::strchr(field + 1, ' ');
  if (!field) return {};
  const long long ticks = std::strtoll(field + 1, nullptr, 10);
  const long long hz = ::sysconf(_SC_CLK_TCK);
  const long long offset = monotonic_ns(CLOCK_BOOTTIME) - monotonic_ns(CLOCK_MONOTONIC);
  const long long exec_ns = ticks * (1'000'000'000 / hz) - offset;
  int objects = 0;
  dl_iterate_phdr([](dl_phdr_info*, size_t, void* count) { return ++*static_cast<int*>(count), 0; },
                  &objects);
  return fmt::format("{} exec\n{} first mark cpu_ms={:.1f} shared_objects={}\n", exec_ns,
                     monotonic_ns(CLOCK_MONOTONIC), monotonic_ns(CLOCK_PROCESS_CPUTIME_ID) / 1e6,
                     objects);
}

// Opened on the first mark and kept, unchanged, for the life of the process: a process-wide
// sink because marks come from every layer, the toolkit's start included, before any
// application object exists.
int trace_file() {
  static const int fd = [] {
    const char* path = std::getenv(kStartupTraceVariable);
    if (!path || !*path) return -1;
    int opened = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (opened >= 0) {
      const std::string line = opening_lines();
      (void)!::write(opened, line.data(), line.size());
    }
    return opened;
  }();
  return fd;
}

}  // namespace

bool startup_trace_enabled() {
  return trace_file() >= 0;
}

void trace_startup(std::string_view event, std::string_view detail) {
  const int fd = trace_file();
  if (fd < 0) return;
  const long long now = monotonic_ns(CLOCK_MONOTONIC);
  // One write per line, so lines from several threads never interleave.
  const std::string line = detail.empty() ? fmt::format("{} {}\n", now, event)
                                          : fmt::format("{} {} {}\n", now, event, detail);
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace corvanta
