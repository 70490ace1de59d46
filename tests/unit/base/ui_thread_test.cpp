#include "base/ui_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanta {
namespace {

bool on(const UiThread& ui, bool elsewhere) {
  if (!elsewhere) return ui.is_current();
  bool current = true;
  std::thread([&] { current = ui.is_current(); }).join();
  return current;
}

TEST(UiThread, IsTheMakingThreadUntilTheLoopClaimsIt) {
  UiThread ui;
  EXPECT_TRUE(on(ui, false));
  EXPECT_FALSE(on(ui, true));

  // The loop runs on a thread of its own: from then on only that one is the UI thread.
  bool loop_current = false;
  std::thread loop([&] {
    ui.claim();
    loop_current = ui.is_current();
  });
  loop.join();
  EXPECT_TRUE(loop_current);
  EXPECT_FALSE(on(ui, false));
}

[[maybe_unused]] void show_the_window(bool on_ui_thread) {
  CORVANTA_ASSERT_UI_THREAD(on_ui_thread);
}

TEST(UiThreadDeathTest, AnOffThreadCallEndsADebugBuildNamingTheCall) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds carry no thread assertions";
#else
  show_the_window(true);
  EXPECT_DEATH(show_the_window(false),
               "corvanta: void corvanta::.*show_the_window\\(bool\\) called off the UI thread "
               "\\(.*ui_thread_test.cpp:[0-9]+\\)");
#endif
}

TEST(UiThread, AReleaseBuildDoesNotEvenEvaluateTheCondition) {
#ifndef NDEBUG
  GTEST_SKIP() << "debug builds evaluate the condition";
#else
  int evaluated = 0;
  CORVANTA_ASSERT_UI_THREAD(++evaluated == 0);
  EXPECT_EQ(evaluated, 0);
#endif
}

}  // namespace
}  // namespace corvanta
