#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/app_shell.h"

namespace corvanta::testing {

// Runs the shell's loop until it ends; a watchdog ends a run still going after `limit` (exit 99)
// and fails the test.
inline RunOutcome run_watched(AppShell& app,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!finished) app.request_exit(99);
  });
  RunOutcome outcome = app.run();
  finished = true;
  watchdog.join();
  EXPECT_NE(outcome.exit_code, 99) << "watchdog ended the run";
  return outcome;
}

// The same with `script` run on the UI thread once the services are up.
inline RunOutcome run_watched(AppShell& app, std::function<void()> script,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  app.set_setup([script = std::move(script)](AppShell& shell) -> Result<void> {
    shell.post(script);
    return {};
  });
  return run_watched(app, limit);
}

}  // namespace corvanta::testing
