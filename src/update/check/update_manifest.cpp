/*
 * Turns the bytes of an update manifest into an UpdateManifest and picks the entry that fits a
 * platform. decode_manifest_body bounds size and depth before building the JSON document,
 * read_update_manifest checks its fields, and select_platform_entry searches the result. A
 * manifest has one of two shapes: a "platforms" map, or a single top-level "url" and "signature"
 * that serve every platform. Malformed fields fail the whole manifest, except delta offers, which
 * are skipped one by one.
 */
#include "update/check/update_manifest.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/diagnostics.h"
#include "base/try.h"
#include "base/url.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

// The bare unexpected converts to any Result type, so readers with different value types can all
// return it directly.
std::unexpected<Error> manifest_error(std::string text) {
  return fail(Error::Kind::InvalidInput, std::move(text));
}

// A number under "notes" reads: invalid type for `notes`: expected a string, found number.
std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected,
                                  const json& found) {
  return manifest_error(fmt::format("invalid type for `{}`: expected {}, found {}", key, expected,
                                    found.type_name()));
}

// Walks the document as it is parsed and stops at the first syntax error or at excessive depth,
// so no recursive code ever sees a document deeper than the limit.
class DepthLimitedSyntaxCheck final : public nlohmann::json_sax<json> {
 public:
  // Returning true lets the parse go on and false stops it. Scalars and keys add no nesting, so
  // they just continue.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // Keeps the parser's message, because sax_parse itself reports only true or false.
    m_error = error.what();
    return false;
  }

  const std::string& error() const { return m_error; }

 private:
  bool enter() {
    // Counted before the comparison, so a document nested exactly kMaxManifestDepth deep passes
    // and one level more stops the parse.
    if (++m_depth <= kMaxManifestDepth) return true;
    m_error = fmt::format("the document is nested deeper than {} levels", kMaxManifestDepth);
    return false;
  }
  bool leave() {
    --m_depth;
    return true;
  }

  // Objects and arrays open at the current point; siblings do not add up, since each end event
  // takes one off.
  std::size_t m_depth = 0;
  std::string m_error;
};

// A missing key and an explicit null both give an empty optional; a value of another type is an
// error, not an absence.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return wrong_type(key, "a string", *it);
  return std::optional<std::string>{it->get<std::string>()};
}

// Returns the text the URL parser produced, not the manifest's own spelling, so later code works
// with what was checked.
Result<std::string> checked_url(std::string_view key, const std::string& text) {
  auto parsed = parse_absolute_url(text);
  if (!parsed) return manifest_error(fmt::format("invalid `{}`: {}", key, parsed.error().message));
  return std::move(parsed->text);
}

// The "deltas" of a platform entry: [{"from", "url", "signature", "size"}]. Each offer that is
// not of that shape is skipped, as an unknown key would be.
std::vector<DeltaOffer> read_delta_offers(const json& entry) {
  std::vector<DeltaOffer> offers;
  auto deltas = entry.find("deltas");
  if (deltas == entry.end() || !deltas->is_array()) return offers;
  for (const auto& offer : *deltas) {
    if (!offer.is_object()) continue;
    auto from = offer.find("from");
    auto url = offer.find("url");
    auto signature = offer.find("signature");
    auto size = offer.find("size");
    // Each iterator is compared with end() before it is dereferenced, so the order of these tests
    // matters. A size of 1.5 is no integer and is skipped; one of 2^63 or more turns negative as a
    // signed value and is skipped as well.
    if (from == offer.end() || url == offer.end() || signature == offer.end() ||
        size == offer.end() || !from->is_string() || !url->is_string() || !signature->is_string() ||
        !size->is_number_integer() || size->get<std::int64_t>() < 0)
      continue;
    // A bad URL costs only this offer; the platform entry and its full download remain usable.
    auto parsed = parse_absolute_url(url->get<std::string>());
    if (!parsed) continue;
    offers.push_back({from->get<std::string>(), std::move(parsed->text),
                      signature->get<std::string>(), size->get<std::uint64_t>()});
  }
  return offers;
}

// Error texts carry the full path, such as `platforms.linux-x86_64.url`, so a manifest with many
// entries shows which one is wrong. The signature is only checked to be a string here.
Result<ManifestPlatformEntry> read_platform_entry(const std::string& platform, const json& value) {
  if (!value.is_object())
    return wrong_type(fmt::format("platforms.{}", platform), "an object", value);
  auto url = value.find("url");
  if (url == value.end())
    return manifest_error(fmt::format("missing field `url` in platform `{}`", platform));
  if (!url->is_string())
    return wrong_type(fmt::format("platforms.{}.url", platform), "a string", *url);
  auto signature = value.find("signature");
  if (signature == value.end())
    return manifest_error(fmt::format("missing field `signature` in platform `{}`", platform));
  if (!signature->is_string())
    return wrong_type(fmt::format("platforms.{}.signature", platform), "a string", *signature);
  return ManifestPlatformEntry{
      .url = TRY(checked_url(fmt::format("platforms.{}.url", platform), url->get<std::string>())),
      .signature = signature->get<std::string>(),
      .deltas = read_delta_offers(value)};
}

// "name" is accepted in place of "version", but having both is refused even when they agree. An
// explicit null counts as present and fails the type test. Messages say `version` whichever key
// was used.
Result<SemanticVersion> read_version(const json& object) {
  auto version = object.find("version");
  auto name = object.find("name");
  if (version != object.end() && name != object.end())
    return manifest_error("duplicate field `version`");
  if (version == object.end()) version = name;
  if (version == object.end()) return manifest_error("missing field `version`");
  if (!version->is_string()) return wrong_type("version", "a string", *version);
  auto parsed = parse_release_version(version->get_ref<const std::string&>());
  if (!parsed) return manifest_error(fmt::format("invalid `version`: {}", parsed.error().message));
  return parsed;
}

// Keeps absent apart from false; the caller decides what absence means.
Result<std::optional<bool>> optional_bool(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return wrong_type(key, "a boolean", *it);
  return std::optional<bool>{it->get<bool>()};
}

Result<void> read_feed_fields(const json& value, UpdateManifest& manifest) {
  if (auto it = value.find("sequence"); it != value.end() && !it->is_null()) {
    // The JSON parser stores non-negative integers as unsigned, so 7 passes while -1 and 7.0 are
    // refused.
    if (!it->is_number_unsigned()) return wrong_type("sequence", "an unsigned integer", *it);
    manifest.sequence = it->get<std::uint64_t>();
  }
  manifest.expires = TRY(optional_string(value, "expires"));
  if (auto it = value.find("rollout"); it != value.end() && !it->is_null()) {
    // The range is tested at 64 bits before the value is narrowed to 32, so a huge number cannot
    // wrap into a valid percentage. 100 passes, 101 does not.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 100)
      return wrong_type("rollout", "a percentage from 0 to 100", *it);
    manifest.rollout = it->get<std::uint32_t>();
  }
  // Absent and null both mean false.
  manifest.critical = TRY(optional_bool(value, "critical")).value_or(false);
  manifest.halted = TRY(optional_bool(value, "halted")).value_or(false);
  return {};
}

}  // namespace

// The order is the protection: size first, then a pass that builds nothing and enforces the depth
// limit, and only then the parse that builds the document.
Result<json> decode_manifest_body(std::string_view body) {
  if (body.size() > kMaxManifestBytes)
    return fail(Error::Kind::InvalidInput,
                fmt::format("the body is larger than {} bytes", kMaxManifestBytes));
  DepthLimitedSyntaxCheck check;
  if (!json::sax_parse(body, &check)) return fail(Error::Kind::InvalidInput, check.error());
  // With exceptions turned off, a failed parse yields a discarded value, which the next line turns
  // into an ordinary error.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return fail(Error::Kind::InvalidInput, "the body is not valid JSON");
  return value;
}

// Stops at the first bad field. On success exactly one of `platforms` and `everywhere` is set,
// which select_platform_entry relies on.
Result<UpdateManifest> read_update_manifest(const json& value) {
  if (!value.is_object())
    return manifest_error(
        fmt::format("invalid type: expected an object, found {}", value.type_name()));
  UpdateManifest manifest;

  manifest.version = TRY(read_version(value));
  manifest.notes = TRY(optional_string(value, "notes"));

  if (const auto pub_date = TRY(optional_string(value, "pub_date"))) {
    auto parsed = parse_rfc3339(*pub_date);
    if (!parsed)
      return manifest_error(fmt::format("invalid `pub_date`: {}", parsed.error().message));
    manifest.pub_date = *parsed;
  }

  TRY(read_feed_fields(value, manifest));

  // When "platforms" is present and not null, a top-level "url" or "signature" is ignored. One
  // malformed entry fails the manifest, even if it is for another platform.
  if (auto platforms = value.find("platforms"); platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return wrong_type("platforms", "an object", *platforms);
    // Set before any entry is read, so an empty map still counts as the "platforms" shape and a
    // lookup reports the platform as not found.
    auto& entries = manifest.platforms.emplace();
    for (const auto& [key, entry_json] : platforms->items()) {
      entries.emplace(key, TRY(read_platform_entry(key, entry_json)));
    }
    return manifest;
  }

  const auto url = TRY(optional_string(value, "url"));
  if (!url) return manifest_error("the `url` field was not set on the updater response");
  auto signature = TRY(optional_string(value, "signature"));
  if (!signature)
    return manifest_error("the `signature` field was not set on the updater response");
  // Top-level "deltas" are not read, so this shape offers full downloads only.
  manifest.everywhere = ManifestPlatformEntry{.url = TRY(checked_url("url", *url)),
                                              .signature = std::move(*signature)};
  return manifest;
}

// Writes the manifest as it was understood, for the debug log. Delta offers are left out, so the
// result is not a full copy of the input.
json manifest_to_json(const UpdateManifest& manifest) {
  json out = json::object();
  out["version"] = to_string(manifest.version);
  out["notes"] = manifest.notes ? json(*manifest.notes) : json(nullptr);
  if (manifest.pub_date) {
    auto date = format_rfc3339(*manifest.pub_date);
    // A date that cannot be formatted becomes null rather than failing the output.
    out["pub_date"] = date ? json(*date) : json(nullptr);
  } else {
    out["pub_date"] = nullptr;
  }
  // Unlike notes and pub_date, which appear as null, these fields are left out when absent, and
  // the two flags when false.
  if (manifest.sequence) out["sequence"] = *manifest.sequence;
  if (manifest.expires) out["expires"] = *manifest.expires;
  if (manifest.rollout) out["rollout"] = *manifest.rollout;
  if (manifest.critical) out["critical"] = true;
  if (manifest.halted) out["halted"] = true;
  if (manifest.platforms) {
    json platforms = json::object();
    for (const auto& [key, entry] : *manifest.platforms)
      platforms[key] = json{{"url", entry.url}, {"signature", entry.signature}};
    out["platforms"] = std::move(platforms);
  } else if (manifest.everywhere) {
    out["url"] = manifest.everywhere->url;
    out["signature"] = manifest.everywhere->signature;
  }
  return out;
}

// The more specific key comes first: target "linux", arch "x86_64" and kind "deb" give
// "linux-x86_64-deb", then "linux-x86_64". A manifest can so override one bundle kind and share an
// entry among the others.
std::vector<std::string> fallback_platform_keys(const PlatformTriple& platform) {
  return {fmt::format("{}-{}-{}", platform.target, platform.arch, platform.bundle_kind),
          fmt::format("{}-{}", platform.target, platform.arch)};
}

Result<ManifestPlatformEntry> select_platform_entry(const UpdateManifest& manifest,
                                                    const std::optional<std::string>& target,
                                                    const PlatformTriple& platform,
                                                    const Diagnostics* diagnostics) {
  // Once this has passed, a manifest without `platforms` is sure to have `everywhere`, so the
  // dereferences below are valid.
  if (!manifest.platforms && !manifest.everywhere)
    return fail(Error::Kind::InvalidInput, "the `url` field was not set on the updater response");
  // An explicit target is looked up exactly as given: no architecture is appended and the fallback
  // keys are not tried.
  if (target) {
    if (!manifest.platforms) return *manifest.everywhere;
    if (auto it = manifest.platforms->find(*target); it != manifest.platforms->end())
      return it->second;
    return fail(
        Error::Kind::NotFound,
        fmt::format("the platform `{}` was not found in the response `platforms` object", *target));
  }
  auto keys = fallback_platform_keys(platform);
  for (const auto& key : keys) {
    if (diagnostics) diagnostics->debug("Searching for updater target '{}' in release data", key);
    // The shape without "platforms" serves every platform alike, so the first key wins.
    if (!manifest.platforms) return *manifest.everywhere;
    if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
  }
  // Only the failure path gets here; the message lists every key that was tried, in order.
  std::vector<std::string> quoted;
  quoted.reserve(keys.size());
  for (const auto& key : keys) quoted.push_back(fmt::format("\"{}\"", key));
  return fail(
      Error::Kind::NotFound,
      fmt::format(
          "None of the fallback platforms `[{}]` were found in the response `platforms` object",
          fmt::join(quoted, ", ")));
}

}  // namespace corvanta
