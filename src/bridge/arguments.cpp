/*
 * Reads single arguments out of the JSON object a page sends with an operation, checks type and
 * range, and gives back either a C++ value or an InvalidInput error that names the argument.
 * Nearly all readers go through find, which turns an absent argument into null: the typed required
 * ones then fail their type check, and the optional ones return an empty optional. Numbers are not
 * read from texts, except for the id inside a channel's text.
 */
#include "bridge/arguments.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/try.h"
#include "bridge/image_decode.h"

namespace corvanta::bridge {

using nlohmann::json;

namespace {

// The JSON parser stores whole numbers without a minus sign as unsigned, so -1 and 1.5 fail the
// first test. The range is compared in 64 bits, before narrowing: 4294967296 is refused instead of
// becoming 0.
bool is_uint32(const json& value) {
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

bool is_int32(const json& value) {
  // Unsigned values come first because is_number_integer is true for them too, and one above the
  // int64 range would turn negative in get<std::int64_t>.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max());
  return value.is_number_integer() &&
         value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
         value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
}

// The argument, or null when it is absent.
const json& find(const json& args, std::string_view name) {
  // Static, so the reference handed out stays valid after the return; a default json is null.
  static const json absent;
  auto it = args.find(name);
  return it == args.end() ? absent : *it;
}

}  // namespace

std::unexpected<Error> invalid_argument(std::string_view name, std::string_view expected) {
  return fail(Error::Kind::InvalidInput,
              fmt::format("invalid argument `{}`: expected {}", name, expected));
}

Result<std::string> string_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (!value.is_string()) return invalid_argument(name, "a string");
  return value.get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return invalid_argument(name, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

namespace {

Result<void> check_text_length(const std::string& text, std::string_view name) {
  static const std::string expected = fmt::format("a text of at most {} bytes", kMaxPageTextBytes);
  // size() counts bytes, not characters: 2048 letters of two bytes each just fit, and one more is
  // refused.
  if (text.size() > kMaxPageTextBytes) return invalid_argument(name, expected);
  return {};
}

}  // namespace

Result<std::string> text_arg(const json& args, std::string_view name) {
  auto text = TRY(string_arg(args, name));
  TRY(check_text_length(text, name));
  return text;
}

Result<std::optional<std::string>> optional_text_arg(const json& args, std::string_view name) {
  auto text = TRY(optional_string_arg(args, name));
  if (text) TRY(check_text_length(*text, name));
  return text;
}

Result<std::vector<std::string>> strings_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (!value.is_array()) return invalid_argument(name, "an array of strings");
  std::vector<std::string> out;
  for (const json& item : value) {
    // One wrong item refuses the whole array; an empty array is valid and gives an empty vector.
    if (!item.is_string()) return invalid_argument(name, "an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::uint32_t> id_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (!is_uint32(value)) return invalid_argument(name, "an id");
  return value.get<std::uint32_t>();
}

Result<std::optional<std::uint32_t>> optional_id_arg(const json& args, std::string_view name) {
  // Null is settled here and the rest goes to id_arg, so a wrong type gets the same message as for
  // a required id.
  if (find(args, name).is_null()) return std::optional<std::uint32_t>();
  return TRY(id_arg(args, name));
}

Result<std::uint32_t> pixels_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (!is_uint32(value)) return invalid_argument(name, "a number of pixels");
  return value.get<std::uint32_t>();
}

Result<std::size_t> position_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  // Only type and sign are checked; the length of the list is not known here, so the upper bound
  // is left to the caller.
  if (!value.is_number_unsigned()) return invalid_argument(name, "a position from 0");
  return static_cast<std::size_t>(value.get<std::uint64_t>());
}

Result<double> number_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  // Whole numbers count too: 2 is read as 2.0.
  if (!value.is_number()) return invalid_argument(name, "a number");
  return value.get<double>();
}

Result<std::optional<std::int32_t>> optional_int32_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (value.is_null()) return std::optional<std::int32_t>();
  if (!is_int32(value)) return invalid_argument(name, "a 32-bit integer");
  // is_int32 has bounded the value, so the cast to 32 bits loses nothing.
  return std::optional<std::int32_t>(static_cast<std::int32_t>(value.get<std::int64_t>()));
}

Result<bool> bool_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (!value.is_boolean()) return invalid_argument(name, "true or false");
  return value.get<bool>();
}

Result<std::optional<bool>> optional_bool_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (value.is_null()) return std::optional<bool>();
  if (!value.is_boolean()) return invalid_argument(name, "true or false");
  return std::optional<bool>(value.get<bool>());
}

Result<json> optional_object_arg(const json& args, std::string_view name) {
  // Looks the argument up directly because the find helper would make absent and null look alike:
  // absent gives an empty object, but an explicit null is refused.
  auto it = args.find(name);
  if (it == args.end()) return json::object();
  if (!it->is_object()) return invalid_argument(name, "an object");
  return *it;
}

Result<std::uint32_t> channel_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (!value.is_string()) return invalid_argument(name, "a channel");
  const std::string& text = value.get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return invalid_argument(name, "a channel");
  std::uint32_t id = 0;
  const char* first = text.data() + kChannelPrefix.size();
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, id);
  // The whole rest of the text must be one decimal number: "__CHANNEL__:7" gives 7, while "7x"
  // after the prefix leaves `end` short of `last`, an empty rest has no digits, and 4294967296 is
  // out of range. from_chars takes no leading spaces or plus sign, and no minus sign for an
  // unsigned type.
  if (error != std::errc() || end != last || first == last)
    return invalid_argument(name, "a channel");
  return id;
}

Result<std::optional<std::uint32_t>> optional_channel_arg(const json& args, std::string_view name) {
  if (find(args, name).is_null()) return std::optional<std::uint32_t>();
  return TRY(channel_arg(args, name));
}

Result<std::optional<std::uint64_t>> optional_uint64_arg(const json& args, std::string_view name) {
  const json& value = find(args, name);
  if (value.is_null()) return std::optional<std::uint64_t>();
  if (!value.is_number_unsigned()) return invalid_argument(name, "an unsigned integer");
  return std::optional<std::uint64_t>(value.get<std::uint64_t>());
}

Result<std::optional<HeaderPairs>> optional_headers_arg(const json& args, std::string_view name) {
  constexpr std::string_view kPairs = "an array of [name, value] strings";
  const json& value = find(args, name);
  if (value.is_null()) return std::optional<HeaderPairs>();
  if (!value.is_array()) return invalid_argument(name, kPairs);
  HeaderPairs pairs;
  for (const json& pair : value) {
    // The size is tested before pair[0] and pair[1] are read, as indexing a const array past its
    // end is undefined.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return invalid_argument(name, kPairs);
    // The vector keeps the page's order and any repeated names.
    pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return std::optional<HeaderPairs>(std::move(pairs));
}

Result<json> value_arg(const json& args, std::string_view name) {
  return find(args, name);
}

Result<std::vector<std::uint8_t>> bytes_arg(const json& args, std::string_view name) {
  return bytes_value(find(args, name), name, kMaxImageFileBytes);
}

Result<std::vector<std::uint8_t>> bytes_value(const json& value, std::string_view name,
                                              std::size_t max_bytes) {
  if (!value.is_array()) return invalid_argument(name, "an array of bytes");
  // Tested before reserve, so the page's array cannot ask for more than max_bytes of storage.
  if (value.size() > max_bytes)
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid argument `{}`: more than {} bytes", name, max_bytes));
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const json& byte : value) {
    // Compared in 64 bits before the cast: 256 is refused rather than stored as 0.
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255)
      return invalid_argument(name, "an array of bytes");
    out.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace corvanta::bridge
