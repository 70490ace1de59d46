#pragma once

#include <string_view>

namespace corvanta {

// Name of the environment variable that turns the start-up trace on: the path of a file to
// append to. Read once, on the first mark.
inline constexpr const char* kStartupTraceVariable = "CORVANTA_STARTUP_TRACE";

// Appends "<CLOCK_MONOTONIC nanoseconds> <event> [detail]" as one line to the trace file, so
// that the time between exec and the server page can be attributed. The first mark also writes
// the exec time the kernel recorded (in 10 ms steps), and the CPU time used and the number of
// shared objects loaded by then, which is mostly what dynamic loading cost before `main`. Safe
// from any thread. Without the variable a mark costs a load and a branch.
void trace_startup(std::string_view event, std::string_view detail = {});

// Whether the trace is on; for callers that would otherwise work to build a detail.
bool startup_trace_enabled();

}  // namespace corvanta
