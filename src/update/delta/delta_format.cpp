/*
 * Converts between the header structures of a delta and its bytes, and refuses input that breaks
 * the format's rules. Parsing goes from the fixed preamble to the JSON header, then to the old
 * files, the entries and the removed paths; the old files come first because entries are checked
 * against them. The payload is not decompressed here, only sliced off, and the ranges are checked
 * against its length. The first violation ends parsing with an error, so a caller never gets a
 * partly read header. The writing functions at the end produce the same layout.
 */
#include "update/delta/delta_format.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/try.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxPathBytes = 4096;

// Gives refusals a common opening. Messages from check_delta_path are passed through here again so
// that they carry it too.
std::unexpected<Error> invalid(std::string text) {
  return fail(Error::Kind::InvalidInput, "the delta update is not valid: " + std::move(text));
}

// Needs at least eight bytes. It starts with the last, most significant byte: 2c 01 followed by
// six zeros gives 1 * 256 + 44 = 300. The cast to unsigned char keeps bytes from 80 upwards from
// being sign-extended over the higher bits.
std::uint64_t read_le64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Typed look-ups that name the key in their refusal.
Result<const json*> member(const json& object, std::string_view key, json::value_t type,
                           std::string_view where) {
  // The pointer handed back refers into the parsed document and is valid only as long as that
  // document lives. For unsigned numbers, a negative value such as -1 or a fraction such as 1.0
  // has another JSON type and is refused.
  auto it = object.find(key);
  const bool matches =
      it != object.end() &&
      (it->type() == type || (type == json::value_t::number_unsigned && it->is_number_unsigned()));
  if (!matches) return invalid(fmt::format("{} has no valid \"{}\"", where, key));
  return &*it;
}

Result<std::string> string_member(const json& object, std::string_view key,
                                  std::string_view where) {
  return TRY(member(object, key, json::value_t::string, where))->get<std::string>();
}

Result<std::uint64_t> number_member(const json& object, std::string_view key,
                                    std::string_view where) {
  return TRY(member(object, key, json::value_t::number_unsigned, where))->get<std::uint64_t>();
}

// Malformed hex gets the same refusal as an absent key.
Result<FileDigest> digest_member(const json& object, std::string_view key, std::string_view where) {
  auto digest = digest_from_hex(TRY(string_member(object, key, where)));
  if (!digest) return invalid(fmt::format("{} has no valid \"{}\"", where, key));
  return *digest;
}

Result<PayloadRange> range_member(const json& object, std::string_view where,
                                  std::uint64_t payload_size, std::string_view key = "range") {
  const json& range = *TRY(member(object, key, json::value_t::array, where));
  if (range.size() != 2 || !range[0].is_number_unsigned() || !range[1].is_number_unsigned())
    return invalid(fmt::format("{} has no valid \"{}\"", where, key));
  PayloadRange out{range[0].get<std::uint64_t>(), range[1].get<std::uint64_t>()};
  // Subtracting instead of adding offset and length avoids overflow with huge values. With a
  // payload of 100 bytes, offset 90 and length 20 are refused because 20 > 10, while offset 100
  // with length 0 passes.
  if (out.offset > payload_size || out.length > payload_size - out.offset)
    return invalid(fmt::format("{} names data beyond the end of the delta", where));
  return out;
}

// JSON has no octal, so the mode arrives as a plain number: 493 is 0755 and passes, 509 is 0775
// and is refused for its group write bit.
Result<mode_t> mode_member(const json& object, std::string_view path, mode_t type) {
  const std::uint64_t mode = TRY(number_member(object, "mode", path));
  // Checked on the 64-bit value, before the narrowing cast could cut off high bits and make a bad
  // number look valid. File type bits are refused here as well.
  if (mode > 07777) return invalid(fmt::format("\"{}\" has no valid \"mode\"", path));
  const auto bits = static_cast<mode_t>(mode);
  if (bits & (S_ISUID | S_ISGID))
    return invalid(fmt::format("\"{}\" has the setuid or setgid bit", path));
  if (bits & S_ISVTX) return invalid(fmt::format("\"{}\" has the sticky bit", path));
  if (bits & (S_IWGRP | S_IWOTH))
    return invalid(fmt::format("\"{}\" may be written by other users (mode {:04o})", path, bits));
  (void)type;
  return bits;
}

// A link stays inside the bundle: its ".." components all lead and climb no higher than the
// folder the link lies in, and it is relative.
Result<void> check_link_target(std::string_view path, std::string_view target) {
  // A NUL byte would end the target early once it is used as a C string, so the text checked and
  // the text used would differ.
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
    return invalid(fmt::format("the link \"{}\" points outside the bundle", path));
  // The number of slashes in the path is the number of folders between the link and the bundle's
  // root. For "a/b/link" that is 2, so "../../x" is accepted and "../../../x" refused.
  std::size_t depth = 0;
  for (char c : path) depth += c == '/';
  bool leading = true;
  std::size_t climbs = 0;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      // A ".." after a name is refused even if it seems to cancel out, as in "x/../y": x could
      // itself be a link, and counting components would no longer tell where the path leads.
      if (!leading || ++climbs > depth)
        return invalid(fmt::format("the link \"{}\" points outside the bundle", path));
    } else if (!part.empty() && part != ".") {
      leading = false;
    }
    start = end + 1;
  }
  return {};
}

// Reads the members that the entry's type calls for and leaves the others at their defaults, so
// folders and links keep size 0 and add nothing to the unpacked total.
Result<DeltaEntry> read_entry(const json& value, std::uint64_t payload_size,
                              const std::set<std::string, std::less<>>& old_paths) {
  if (!value.is_object()) return invalid("an entry is not an object");
  DeltaEntry entry;
  entry.path = TRY(string_member(value, "path", "an entry"));
  if (auto checked = check_delta_path(entry.path); !checked)
    return invalid(checked.error().message);
  const std::string where = fmt::format("the entry \"{}\"", entry.path);
  const std::string type = TRY(string_member(value, "type", where));
  // The time is optional and stays zero when absent. Seconds may be negative, for times before
  // 1970; nanoseconds must stay below one billion, as a timespec requires.
  if (auto modified = value.find("mtime"); modified != value.end()) {
    if (!modified->is_array() || modified->size() != 2 || !(*modified)[0].is_number_integer() ||
        !(*modified)[1].is_number_unsigned() || (*modified)[1].get<std::uint64_t>() >= 1000000000)
      return invalid(fmt::format("{} has no valid \"mtime\"", where));
    entry.modified = {static_cast<time_t>((*modified)[0].get<std::int64_t>()),
                      static_cast<long>((*modified)[1].get<std::uint64_t>())};
  }
  if (type == "directory") {
    entry.type = DeltaEntry::Type::Directory;
    entry.mode = TRY(mode_member(value, entry.path, S_IFDIR));
  } else if (type == "link") {
    entry.type = DeltaEntry::Type::Link;
    entry.target = TRY(string_member(value, "target", where));
    TRY(check_link_target(entry.path, entry.target));
  } else if (type == "file") {
    entry.type = DeltaEntry::Type::File;
    entry.mode = TRY(mode_member(value, entry.path, S_IFREG));
    entry.size = TRY(number_member(value, "size", where));
    entry.digest = TRY(digest_member(value, "digest", where));
    const std::string content = TRY(string_member(value, "content", where));
    if (content == "copy" || content == "patch" || content == "bsdiff") {
      entry.content = content == "copy"    ? DeltaEntry::Content::Copy
                      : content == "patch" ? DeltaEntry::Content::Patch
                                           : DeltaEntry::Content::Bsdiff;
      entry.old_path = TRY(string_member(value, "old", where));
      // The header's old list carries a size and digest for each file, so requiring membership
      // means no entry can name a source without a recorded expected content.
      if (!old_paths.contains(entry.old_path))
        return invalid(fmt::format("{} reads an old file the delta does not list", where));
    } else if (content == "data") {
      entry.content = DeltaEntry::Content::Data;
    } else {
      return invalid(fmt::format("{} has no valid \"content\"", where));
    }
    // A copy takes all its content from the old file, so it needs no range. The other kinds must
    // have one, even if its length is zero.
    if (entry.content != DeltaEntry::Content::Copy)
      entry.range = TRY(range_member(value, where, payload_size));
    // Here the range read above is the diff block, and the two further blocks are bounded by the
    // same payload size.
    if (entry.content == DeltaEntry::Content::Bsdiff) {
      entry.control = TRY(range_member(value, where, payload_size, "control"));
      entry.extra = TRY(range_member(value, where, payload_size, "extra"));
    }
  } else {
    return invalid(fmt::format("{} has no valid \"type\"", where));
  }
  return entry;
}

}  // namespace

std::string to_hex(const FileDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (auto byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Accepts exactly 64 lower-case digits, the form to_hex writes, so a digest has a single valid
// spelling.
std::optional<FileDigest> digest_from_hex(std::string_view text) {
  if (text.size() != kFileDigestSize * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  FileDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "af" gives 10 * 16 + 15 = 175.
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

bool is_delta(std::string_view bytes) {
  return bytes.starts_with(kDeltaMagic);
}

// Works on the text alone and does not touch the file system. The components are examined one by
// one, so a name that merely contains dots, such as "a..b", is accepted.
Result<void> check_delta_path(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return fail(Error::Kind::InvalidInput, fmt::format("the path \"{}\" {}", path, why));
  };
  if (path.empty()) return refuse("is empty");
  if (path.size() > kMaxPathBytes) return refuse("is too long");
  if (path.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  if (path.front() == '/') return refuse("is absolute");
  std::size_t start = 0;
  // The comparison includes the end so that the empty component after a trailing slash is seen:
  // "a/" is refused on the second round. Without a trailing slash, start ends one past the size
  // and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return refuse("leaves the bundle with \"..\"");
    if (part.empty() || part == ".") return refuse("has an empty or \".\" component");
    start = end + 1;
  }
  return {};
}

// The payload in the result is a view, so the caller must keep the input bytes alive for as long
// as it uses it.
Result<ParsedDelta> parse_delta(std::string_view bytes, const DeltaLimits& limits) {
  // The size check must come first: it guarantees the eight length bytes read next and keeps the
  // subtraction in the following check from wrapping below zero.
  if (!is_delta(bytes) || bytes.size() < kDeltaPreambleSize) return invalid("it is not a delta");
  const std::uint64_t header_size = read_le64(bytes.substr(kDeltaMagic.size(), 8));
  if (header_size > kMaxDeltaHeaderBytes || header_size > bytes.size() - kDeltaPreambleSize)
    return invalid("its header is too large");
  const std::string_view header_text = bytes.substr(kDeltaPreambleSize, header_size);
  ParsedDelta parsed;
  parsed.payload = bytes.substr(kDeltaPreambleSize + header_size);

  // Exceptions are turned off, so a syntax error yields a discarded value that the next check
  // turns into an ordinary refusal.
  const json value = json::parse(header_text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return invalid("its header is not JSON");
  // Tested before the other members, so a delta of another format is refused for its format and
  // not for some key that differs.
  if (TRY(number_member(value, "format", "the header")) != kDeltaFormatVersion)
    return invalid("its format is not one this version reads");
  DeltaHeader& header = parsed.header;
  header.identifier = TRY(string_member(value, "identifier", "the header"));
  header.from = TRY(string_member(value, "from", "the header"));
  header.to = TRY(string_member(value, "to", "the header"));
  header.platform = TRY(string_member(value, "platform", "the header"));

  std::set<std::string, std::less<>> old_paths;
  for (const auto& old : *TRY(member(value, "old", json::value_t::array, "the header"))) {
    if (!old.is_object()) return invalid("an old file is not an object");
    DeltaOldFile file;
    file.path = TRY(string_member(old, "path", "an old file"));
    if (auto checked = check_delta_path(file.path); !checked)
      return invalid(checked.error().message);
    const std::string where = fmt::format("the old file \"{}\"", file.path);
    file.size = TRY(number_member(old, "size", where));
    file.digest = TRY(digest_member(old, "digest", where));
    // A path listed twice could carry two different digests, leaving it unclear which content is
    // expected.
    if (!old_paths.insert(file.path).second)
      return invalid(fmt::format("it lists the old file \"{}\" twice", file.path));
    header.old_files.push_back(std::move(file));
  }

  const json& entries = *TRY(member(value, "entries", json::value_t::array, "the header"));
  // The count is checked before any entry is read, which bounds the work and memory spent in the
  // loop below.
  if (entries.size() > limits.max_entries)
    return invalid(fmt::format("it holds more than {} entries", limits.max_entries));
  std::set<std::string, std::less<>> seen;
  std::uint64_t unpacked = 0;
  for (const auto& entry_value : entries) {
    DeltaEntry entry = TRY(read_entry(entry_value, parsed.payload.size(), old_paths));
    if (!seen.insert(entry.path).second)
      return invalid(fmt::format("it holds the entry \"{}\" twice", entry.path));
    // The running total never exceeds the limit, so this subtraction cannot wrap, whereas adding a
    // huge size could. With a limit of 100 and 70 already counted, an entry of 40 is refused
    // because only 30 remain.
    if (entry.size > limits.max_unpacked_bytes - unpacked)
      return invalid(fmt::format("it unpacks to more than {} bytes", limits.max_unpacked_bytes));
    unpacked += entry.size;
    header.entries.push_back(std::move(entry));
  }
  // The key is required even when nothing is removed; an empty array then stands for it.
  for (const auto& removed : *TRY(member(value, "removed", json::value_t::array, "the header"))) {
    if (!removed.is_string()) return invalid("a removed path is not a string");
    header.removed.push_back(removed.get<std::string>());
  }
  return parsed;
}

// Writes the keys that parse_delta and read_entry look for, under the same conditions, so a valid
// header can be read back. It performs no checks of its own: an invalid path or mode is written as
// it stands and is refused only on reading.
std::string format_delta_header(const DeltaHeader& header) {
  json old = json::array();
  for (const auto& file : header.old_files)
    old.push_back({{"path", file.path}, {"size", file.size}, {"digest", to_hex(file.digest)}});
  json entries = json::array();
  for (const auto& entry : header.entries) {
    json value{{"path", entry.path},
               {"mtime",
                {static_cast<std::int64_t>(entry.modified.tv_sec),
                 static_cast<std::uint64_t>(entry.modified.tv_nsec)}}};
    switch (entry.type) {
      case DeltaEntry::Type::Directory:
        value["type"] = "directory";
        value["mode"] = entry.mode;
        break;
      case DeltaEntry::Type::Link:
        value["type"] = "link";
        value["target"] = entry.target;
        break;
      case DeltaEntry::Type::File:
        value["type"] = "file";
        value["mode"] = entry.mode;
        value["size"] = entry.size;
        value["digest"] = to_hex(entry.digest);
        value["content"] = entry.content == DeltaEntry::Content::Copy     ? "copy"
                           : entry.content == DeltaEntry::Content::Patch  ? "patch"
                           : entry.content == DeltaEntry::Content::Bsdiff ? "bsdiff"
                                                                          : "data";
        // Copy, patch and bsdiff all name an old file, and only data does without one. This must
        // stay in step with the cases in read_entry, which refuses an entry lacking a key its
        // content kind needs.
        if (entry.content != DeltaEntry::Content::Data) value["old"] = entry.old_path;
        if (entry.content != DeltaEntry::Content::Copy)
          value["range"] = {entry.range.offset, entry.range.length};
        if (entry.content == DeltaEntry::Content::Bsdiff) {
          value["control"] = {entry.control.offset, entry.control.length};
          value["extra"] = {entry.extra.offset, entry.extra.length};
        }
        break;
    }
    entries.push_back(std::move(value));
  }
  json value{{"format", kDeltaFormatVersion}, {"identifier", header.identifier},
             {"from", header.from},           {"to", header.to},
             {"platform", header.platform},   {"old", std::move(old)},
             {"entries", std::move(entries)}, {"removed", header.removed}};
  return value.dump();
}

// The inverse of read_le64, lowest byte first: 300 becomes 2c 01 and six zero bytes. The size must
// be the byte length of the header text that follows, because the parser takes the payload to
// begin right after it.
std::string delta_preamble(std::uint64_t header_size) {
  std::string out(kDeltaMagic);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((header_size >> (8 * i)) & 0xff);
  return out;
}

}  // namespace corvanta
