#include "base/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvanta {
namespace {

Result<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return fail(Error::Kind::NotFound, "no value");
  return std::make_unique<int>(7);
}

Result<void> check(bool ok) {
  if (!ok) return fail(Error::Kind::InvalidInput, "refused");
  return {};
}

// Counts the steps it got through, so a test sees where TRY left the function.
Result<int> steps(bool make_ok, bool check_ok, int& reached) {
  reached = 0;
  std::unique_ptr<int> value = TRY(make(make_ok));  // a type that can only move
  reached = 1;
  TRY(check(check_ok));
  reached = 2;
  return *value;
}

TEST(Try, YieldsTheValueOrReturnsTheFirstErrorUnchanged) {
  int reached = -1;
  auto all = steps(true, true, reached);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 7);
  EXPECT_EQ(reached, 2);

  auto first = steps(false, false, reached);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Error::Kind::NotFound);
  EXPECT_EQ(first.error().message, "no value");
  EXPECT_EQ(reached, 0);

  auto second = steps(true, false, reached);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Error::Kind::InvalidInput);
  EXPECT_EQ(second.error().message, "refused");
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace corvanta
