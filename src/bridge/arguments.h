#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// The readers of a page operation's arguments. Every operation reads through these, so a page
// hears one text for one mistake: "invalid argument `<name>`: expected <what>", whatever the
// operation. Each reader takes the arguments object and the argument's name.
namespace corvanta::bridge {

// How a page writes a channel into the arguments of an operation.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The one text for an argument that is missing or of the wrong type.
std::unexpected<Error> invalid_argument(std::string_view name, std::string_view expected);

// "a string".
Result<std::string> string_arg(const nlohmann::json& args, std::string_view name);
// "a string"; null or absent is nothing.
Result<std::optional<std::string>> optional_string_arg(const nlohmann::json& args,
                                                       std::string_view name);
// Texts a page hands the desktop to show (menu item texts, the About texts, tray titles and
// tooltips) have at most this many bytes of UTF-8; a longer one is refused, never cut.
inline constexpr std::size_t kMaxPageTextBytes = 4096;
// "a string", then "a text of at most 4096 bytes".
Result<std::string> text_arg(const nlohmann::json& args, std::string_view name);
// The same; null or absent is nothing.
Result<std::optional<std::string>> optional_text_arg(const nlohmann::json& args,
                                                     std::string_view name);
// "an array of strings".
Result<std::vector<std::string>> strings_arg(const nlohmann::json& args, std::string_view name);
// "an id": of a resource, a listener, an event; 32 bits without a sign.
Result<std::uint32_t> id_arg(const nlohmann::json& args, std::string_view name);
// "an id"; null or absent is nothing.
Result<std::optional<std::uint32_t>> optional_id_arg(const nlohmann::json& args,
                                                     std::string_view name);
// "a number of pixels": a width or a height, 32 bits without a sign.
Result<std::uint32_t> pixels_arg(const nlohmann::json& args, std::string_view name);
// "a position from 0": of an item in a list.
Result<std::size_t> position_arg(const nlohmann::json& args, std::string_view name);
// "a number".
Result<double> number_arg(const nlohmann::json& args, std::string_view name);
// "a 32-bit integer"; null or absent is nothing.
Result<std::optional<std::int32_t>> optional_int32_arg(const nlohmann::json& args,
                                                       std::string_view name);
// "true or false".
Result<bool> bool_arg(const nlohmann::json& args, std::string_view name);
// "true or false"; null or absent is nothing.
Result<std::optional<bool>> optional_bool_arg(const nlohmann::json& args, std::string_view name);
// "an object"; absent is an empty object.
Result<nlohmann::json> optional_object_arg(const nlohmann::json& args, std::string_view name);
// "a channel": the "__CHANNEL__:<n>" a page writes for one of its channels.
Result<std::uint32_t> channel_arg(const nlohmann::json& args, std::string_view name);
// "a channel"; null or absent is nothing.
Result<std::optional<std::uint32_t>> optional_channel_arg(const nlohmann::json& args,
                                                          std::string_view name);
// "an unsigned integer"; null or absent is nothing.
Result<std::optional<std::uint64_t>> optional_uint64_arg(const nlohmann::json& args,
                                                         std::string_view name);
// Name and value pairs of request headers, as pages write them: [[name, value], ...].
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// "an array of [name, value] strings"; null or absent is nothing. The names and values
// themselves are checked where the request is made.
Result<std::optional<HeaderPairs>> optional_headers_arg(const nlohmann::json& args,
                                                        std::string_view name);
// Any JSON value, read by the operation itself; absent is null.
Result<nlohmann::json> value_arg(const nlohmann::json& args, std::string_view name);
// "an array of bytes": numbers from 0 to 255, at most `max_bytes` of them. `value` is the
// argument itself, for bytes nested in another argument.
Result<std::vector<std::uint8_t>> bytes_value(const nlohmann::json& value, std::string_view name,
                                              std::size_t max_bytes);
// The same for an argument, at most the bytes of the largest image file the shell reads.
Result<std::vector<std::uint8_t>> bytes_arg(const nlohmann::json& args, std::string_view name);

}  // namespace corvanta::bridge
