#pragma once

#include <expected>
#include <utility>

#include "base/error.h"

namespace corvanta::detail {

template <typename T, typename E>
T take_value(std::expected<T, E>& result) {
  return std::move(*result);
}
template <typename E>
void take_value(std::expected<void, E>&) {}

}  // namespace corvanta::detail

// Evaluates `expression`, a Result (or any std::expected): on failure the enclosing function
// returns its error, else the macro yields the value (nothing for a Result<void>). The enclosing
// function must return a Result. A statement expression: GCC and clang have them, and
// `__extension__` keeps -Wpedantic from calling them out.
#define TRY(expression)                                                                       \
  __extension__({                                                                             \
    auto&& corvanta_try_result = (expression);                                                \
    if (!corvanta_try_result) return std::unexpected(std::move(corvanta_try_result).error()); \
    ::corvanta::detail::take_value(corvanta_try_result);                                      \
  })
