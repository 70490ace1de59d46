// Feeds arbitrary bytes to the reader of the launch message a second launch sends, as the
// running copy receives it over the socket. Besides crashes and sanitizer reports it checks
// that the pieces read are exactly the message's bytes and that a message read back from its
// parts is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "handoff/launch_message.h"

namespace {

using namespace corvanta;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = decode_launch_message(bytes);
  require(message.has_value() == !first_invalid_utf8(bytes).has_value());
  if (!message) {
    // What a sender makes of the same bytes as an argument is always readable.
    const std::string args[] = {std::string(bytes)};
    require(decode_launch_message(encode_launch_message(std::nullopt, args)).has_value());
    return 0;
  }
  require(!message->args.empty() || !message->activation.empty());
  if (!message->activation.empty()) {
    // The activation was the last piece; what remains reads back the same.
    auto again = decode_launch_message(
        encode_launch_message(message->cwd, message->args, message->activation));
    require(again && *again == *message);
    return 0;
  }
  // Nothing is lost or added: the parts and their separators give the message again, unless it
  // held no separator pair (then both parts are empty).
  std::string joined;
  for (std::size_t i = 0; i < message->args.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += message->args[i];
  }
  if (bytes.find(std::string_view("\0\0", 2)) != std::string_view::npos) {
    require(message->cwd.find(std::string_view("\0\0", 2)) == std::string::npos);
    require(message->cwd + std::string("\0\0", 2) + joined == bytes);
    auto again = decode_launch_message(encode_launch_message(message->cwd, message->args));
    require(again && *again == *message);
  } else {
    require(message->cwd.empty() && message->args.size() == 1 && message->args[0].empty());
  }
  return 0;
}
