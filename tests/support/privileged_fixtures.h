#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "temp_files.h"

// What the tests of the privileged step share: the macOS script's and the runner's.
namespace corvanta::testing {

// Bundle names a shell would misread if a path were pasted into a command unquoted.
inline const std::vector<std::string> kHostileNames = {
    "Corvanta.app",       "with space.app",        "it's.app",
    "quote\"d.app",       "back\\slash.app",       "new\nline.app",
    "$(touch PWNED).app", "`touch PWNED`.app",     "semi;touch PWNED.app",
    "tab\there.app",      "'; touch PWNED; '.app", "\\\"; do shell script \"touch PWNED",
};

// A stand-in for the installed shell: it writes its arguments and its standard input where the
// test says, and ends with the status the test says.
inline void write_recording_program(const std::filesystem::path& path) {
  write_file(path,
             "#!/bin/sh\n{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; cat; } "
             ">\"$CORVANTA_TEST_OUT\"\n"
             "[ -z \"$CORVANTA_TEST_LEFT\" ] || echo \"left-behind $CORVANTA_TEST_LEFT\"\n"
             "exit \"${CORVANTA_TEST_STATUS:-0}\"\n",
             0755);
}

}  // namespace corvanta::testing
