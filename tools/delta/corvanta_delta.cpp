// corvanta-delta --from OLD_ARCHIVE --to NEW_ARCHIVE --out FILE [--level N]
// Writes the delta update from one bundle archive to the next and prints "<from> <to> <size>".
// A failure prints one line naming the reason on standard error and writes nothing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "make_delta.h"

int main(int argc, char** argv) {
  std::string from, to, out;
  int level = 19;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--from")
      from = argv[i + 1];
    else if (option == "--to")
      to = argv[i + 1];
    else if (option == "--out")
      out = argv[i + 1];
    else if (option == "--level")
      level = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "corvanta-delta: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (from.empty() || to.empty() || out.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: corvanta-delta --from OLD --to NEW --out FILE [--level N]\n");
    return 2;
  }
  auto made = corvanta::delta_tool::make_delta(from, to, out, level);
  if (!made) {
    std::fprintf(stderr, "corvanta-delta: %s\n", made.error().message.c_str());
    return 1;
  }
  std::printf("%s %s %llu\n", made->from.c_str(), made->to.c_str(),
              static_cast<unsigned long long>(made->size));
  return 0;
}
