#pragma once

#include <string_view>

namespace corvanta {

// The program that asks for the administrator's password and starts the privileged step.
inline constexpr std::string_view kPkexecPath = "/usr/bin/pkexec";

}  // namespace corvanta
