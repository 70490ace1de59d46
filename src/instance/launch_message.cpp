/*
 * Builds and reads launch messages with a UTF-8 scanner of its own, and derives the socket and
 * lock paths. The checker and the lossy converter both advance through utf8_step, so they agree on
 * what is valid. The encoder passes the directory through the one and the arguments through the
 * other, so its output meets the decoder's demand for valid UTF-8.
 */
#include "instance/launch_message.h"

#include <cstdint>

namespace corvanta {

namespace {

constexpr std::string_view kSeparator{"\0\0", 2};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Utf8Step {
  bool valid;
  std::size_t length;  // the sequence when valid, else its maximal ill-formed prefix (>= 1)
};

// Reads one sequence at `at` following the table of well-formed UTF-8 byte sequences, which
// excludes overlong forms, surrogates and values above U+10FFFF.
Utf8Step utf8_step(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // The offset must lie inside the view, as this read is unchecked; both callers test it in their
  // loop condition.
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {true, 1};

  std::size_t length = 0;
  // Only the second byte's range depends on the lead: E0 and F0 raise the lower bound against
  // overlong forms, ED lowers the upper one against surrogates, F4 against values past U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 1};
  }

  std::size_t i = 1;
  for (; i < length && at + i < bytes.size(); ++i) {
    const std::uint8_t b = byte(at + i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted, since it may start a sequence itself: E2 82 41 gives
    // length 2, and 41 is then read as "A".
    if (!ok) return {false, i};
  }
  // The input ended inside the sequence; i is at least 1 here, so callers still move forward.
  if (i < length) return {false, i};
  return {true, length};
}

}  // namespace

std::string instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return "/tmp/" + name + "_si.sock";
}

std::string instance_lock_path(std::string_view socket_path) {
  constexpr std::string_view kSocketSuffix = ".sock";
  if (socket_path.ends_with(kSocketSuffix)) socket_path.remove_suffix(kSocketSuffix.size());
  return std::string(socket_path) + ".lock";
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, at);
    if (!step.valid) return at;
    at += step.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  if (!first_invalid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the result can outgrow the
  // input; the spare 8 bytes cover four such cases.
  out.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      out.append(kReplacement);
    }
    // An invalid step skips only its bad prefix: ED A0 80 fails at each byte in turn and becomes
    // three replacements.
    at += step.length;
  }
  return out;
}

std::string encode_launch_message(std::optional<std::string_view> cwd,
                                  std::span<const std::string> args) {
  std::string message;
  if (cwd && !first_invalid_utf8(*cwd)) message.append(*cwd);
  message.append(kSeparator);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message.push_back('\0');
    message.append(utf8_lossy(args[i]));
  }
  return message;
}

Result<LaunchMessage> decode_launch_message(std::string_view bytes) {
  if (auto invalid = first_invalid_utf8(bytes)) {
    return fail(Error::Kind::InvalidInput,
                "the launch message is not valid UTF-8 (invalid byte at offset " +
                    std::to_string(*invalid) + ")");
  }

  LaunchMessage message;
  std::string_view arg_part;
  if (auto pair = bytes.find(kSeparator); pair != std::string_view::npos) {
    message.cwd = std::string(bytes.substr(0, pair));
    arg_part = bytes.substr(pair + kSeparator.size());
  }
  for (;;) {
    const auto zero = arg_part.find('\0');
    // Runs before the end test, so a message without a separator still yields one empty argument.
    message.args.emplace_back(arg_part.substr(0, zero));
    if (zero == std::string_view::npos) break;
    arg_part.remove_prefix(zero + 1);
  }
  return message;
}

}  // namespace corvanta
