/*
 * Builds the inputs for the packaging tests and runs the packaging tools on them. Bundles and
 * servers are written as small files or compiled with cc, while commands go through run_command,
 * which hands back their text and status. Paths pass through shell_quote before they join a
 * command line, since the shell splits and expands what stays bare. A compile that fails throws,
 * whereas a tool's failure is left in CommandResult for the test to judge.
 */
#include "package_fixture.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "temp_files.h"

namespace corvanta::testing {

namespace fs = std::filesystem;

CommandResult run_command(const std::string& command) {
  CommandResult result;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
    result.output.append(buffer.data(), n);
  // Released first, so that the deleter does not close the stream a second time; the direct call
  // is what yields the exit status.
  const int status = ::pclose(pipe.release());
  // A shell ended by a signal has no exit code and gets -1, as does a pipe that never opened.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A quote inside the text closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

void make_package_bundle(const fs::path& bundle, const std::string& version) {
  const fs::path linux_dir = fs::path(CORVANTA_SOURCE_DIR) / "packaging/linux";
  write_file(bundle / "corvanta", "#!/bin/sh\necho launcher\n", 0755);
  write_file(bundle / "corvanta-shell", "#!/bin/sh\necho shell\n", 0755);
  write_file(bundle / "corvanta-server", "#!/bin/sh\nexec sleep 60\n", 0755);
  write_file(bundle / "webkit-extension/libcorvanta-page-bridge.so", "module");
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string edge = std::to_string(size);
    write_file(bundle / "icons/hicolor" / (edge + "x" + edge) / "apps/com.corvanta.desktop.png",
               "png " + edge);
  }
  write_file(bundle / "desktop-entry", read_file(linux_dir / "desktop-entry"), 0755);
  write_file(bundle / "share/com.corvanta.desktop.desktop.in",
             read_file(linux_dir / "corvanta.desktop.in"));
  write_file(
      bundle / "corvanta-bundle.json",
      "{\n  \"identifier\": \"com.corvanta.desktop\",\n  \"version\": \"" + version + "\"\n}\n");
}

// The sources stay beside the folder so that they are not shipped with it. The library is compiled
// first because the program links it; single quotes keep the shell from expanding $ORIGIN.
void make_server_folder(const fs::path& folder) {
  const fs::path sources = folder.parent_path() / "server-sources";
  write_file(sources / "helper.c", "int helper(void) { return 7; }\n");
  write_file(sources / "server.c", "int helper(void);\nint main(void) { return helper(); }\n");
  fs::create_directories(folder / "lib");
  write_file(folder / "lib/schema.json", "{}\n");
  const auto built =
      run_command("cc -shared -fPIC -o " + shell_quote((folder / "lib/libhelper.so").string()) +
                  " " + shell_quote((sources / "helper.c").string()) + " && cc -o " +
                  shell_quote((folder / "corvanta-server").string()) + " " +
                  shell_quote((sources / "server.c").string()) + " -L" +
                  shell_quote((folder / "lib").string()) + " -lhelper -Wl,-rpath,'$ORIGIN/lib'");
  if (built.status != 0) throw std::runtime_error("cannot build the server: " + built.output);
}

void make_server_program(const fs::path& file) {
  const fs::path source = file.parent_path() / "server-sources/alone.c";
  write_file(source, "int main(void) { return 0; }\n");
  const auto built =
      run_command("cc -o " + shell_quote(file.string()) + " " + shell_quote(source.string()));
  if (built.status != 0) throw std::runtime_error("cannot build the server: " + built.output);
}

// `options` goes in as it is, so that it can hold several; the caller quotes the paths in it.
CommandResult package(const fs::path& bundle, const fs::path& out, const std::string& options) {
  return run_command(shell_quote(std::string(CORVANTA_SOURCE_DIR) + "/tools/package") +
                     " --bundle " + shell_quote(bundle.string()) + " --out " +
                     shell_quote(out.string()) + " " + options);
}

// Only newlines at the end go, so a Description of several lines keeps its inner ones.
std::string deb_field(const fs::path& deb, const std::string& field) {
  auto result = run_command("dpkg-deb --field " + shell_quote(deb.string()) + " " + field);
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

}  // namespace corvanta::testing
