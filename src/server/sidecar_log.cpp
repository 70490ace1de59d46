#include "server/sidecar_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace corvanta {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Length of the valid UTF-8 sequence at the start of `bytes`; when it is invalid, the negative
// length of its maximal valid prefix (at least one byte), which is replaced as one unit.
int sequence_length(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (in_range(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, second_low = 0xA0;
  } else if (lead == 0xED) {
    length = 3, second_high = 0x9F;
  } else if (in_range(lead, 0xE1, 0xEF)) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4, second_low = 0x90;
  } else if (lead == 0xF4) {
    length = 4, second_high = 0x8F;
  } else if (in_range(lead, 0xF1, 0xF3)) {
    length = 4;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const bool ok = i == 1 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
    if (!ok) return -i;
  }
  return length;
}

// Length in bytes of a White_Space character ending `text`, or 0.
std::size_t trailing_white_space_length(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(text[n - 1]);
  if (last == ' ' || in_range(last, 0x09, 0x0D)) return 1;
  if (n >= 2 && static_cast<unsigned char>(text[n - 2]) == 0xC2 && (last == 0x85 || last == 0xA0))
    return 2;
  if (n < 3) return 0;
  const auto b0 = static_cast<unsigned char>(text[n - 3]);
  const auto b1 = static_cast<unsigned char>(text[n - 2]);
  if (b0 == 0xE1 && b1 == 0x9A && last == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 &&
      (in_range(last, 0x80, 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF))
    return 3;                                              // U+2000..200A, 2028, 2029, 202F
  if (b0 == 0xE2 && b1 == 0x81 && last == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && last == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::filesystem::path sidecar_log_path_for(const char* home) {
  std::filesystem::path base = "/tmp";
  if (home && is_valid_utf8(home)) base = home;
  return base / "Library" / "Logs" / "Corvanta" / "sidecar.log";
}

std::filesystem::path sidecar_log_path() {
  return sidecar_log_path_for(std::getenv("HOME"));
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Plain ASCII is by far the most common output; skip it a byte at a time without decoding.
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const int length = sequence_length(bytes);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const int length = sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
  return out;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  while (std::size_t length = trailing_white_space_length(text)) text.remove_suffix(length);
  return text;
}

SidecarLog::SidecarLog(SidecarLog&& other) noexcept {
  std::lock_guard lock(other.m_mutex);
  m_file = std::move(other.m_file);
}

SidecarLog SidecarLog::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    // create_directories uses mode 0777 filtered by the umask, as wanted.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  return SidecarLog(UniqueFd(fd));
}

bool SidecarLog::has_file() const {
  return static_cast<bool>(m_file);
}

void write_log_line(SidecarLog& log, std::string_view tag, std::string_view text) {
  std::lock_guard lock(log.m_mutex);
  if (!log.m_file) return;
  text = trim_trailing_white_space(text);
  std::string& record = log.m_record;
  record.clear();
  record.reserve(tag.size() + text.size() + 4);
  record += '[';
  record += tag;
  record += "] ";
  record += text;
  record += '\n';
  std::string_view rest = record;
  while (!rest.empty()) {
    ssize_t written = ::write(log.m_file.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace corvanta
