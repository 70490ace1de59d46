/*
 * Asks the configured endpoints in order for an update manifest and turns the first acceptable one
 * into a PendingUpdate, an empty result for "no update", or an error. Settings, version, bundle
 * path and trust are resolved before the first request, so a bad one ends the check without
 * network traffic. For each answer the detached signature is fetched and verified, then the body
 * is decoded, read and compared with the signed statement; most failures there only move on to the
 * next endpoint. What an accepted feed proved is written to the state file before the version,
 * platform and rollout decisions, which may still end in no update.
 */
#include "update/check/update_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/diagnostics.h"
#include "base/semantic_version.h"
#include "base/try.h"
#include "base/url.h"
#include "system/system.h"
#include "update/check/rollout.h"
#include "update/check/signed_feed.h"
#include "update/check/update_state.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

// The static object outlives every caller, so the check can hold a plain reference and log without
// testing for null.
const Diagnostics& silent_diagnostics() {
  static const Diagnostics silent;
  return silent;
}

// The search resumes behind the inserted text, so a value that contains `from` is not expanded
// again and the loop ends. `from` must not be empty, since an empty string matches at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A bare file name has an empty parent, and the root directory is its own parent; both count as
// having none, so a caller climbing the tree stops there.
bool has_parent(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return !parent.empty() && parent != path;
}

// Dumping never throws: strings of a parsed document are valid UTF-8, and anything else is
// replaced rather than allowed to end the check.
std::string dump(const json& value) {
  // An indent of -1 keeps the document on one line, which suits the log messages it is used for.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// An absent date or body is written as null rather than left out, so the page finds the same keys
// in every summary.
json to_json(const UpdateSummary& summary) {
  return json{
      {"rid", summary.rid},
      {"currentVersion", summary.current_version},
      {"version", summary.version},
      {"date", summary.date ? json(*summary.date) : json(nullptr)},
      {"body", summary.body ? json(*summary.body) : json(nullptr)},
      {"rawJson", summary.raw_json},
  };
}

Result<UpdateSummary> summarize_update(const PendingUpdate& update, std::uint32_t rid) {
  UpdateSummary summary{.rid = rid,
                        .current_version = update.current_version,
                        .version = update.version,
                        .date = std::nullopt,
                        .body = update.notes,
                        .raw_json = update.raw_json};
  // The date is held parsed and only becomes text here, which is why this step alone can fail.
  if (update.date) {
    auto written = format_rfc3339(*update.date);
    if (!written) return fail(Error::Kind::InvalidInput, std::string(kFormatDateText));
    summary.date = std::move(*written);
  }
  return summary;
}

// Stops at the first endpoint that does not parse or is not https. An empty list passes;
// check_for_update refuses that case itself.
Result<void> validate_updater_endpoints(const UpdaterSettings& settings) {
  for (const auto& endpoint : settings.endpoints) {
    if (TRY(parse_absolute_url(endpoint)).scheme != "https")
      return fail(Error::Kind::InvalidInput, std::string(kInsecureEndpointText));
  }
  return {};
}

// "1.2.0+5" becomes "1.2.0%2B5", because many servers read a bare "+" in a query as a space. Other
// printable ASCII, the space and "%" included, passes through unchanged.
std::string encode_version_for_url(std::string_view version) {
  std::string encoded;
  encoded.reserve(version.size());
  for (char c : version) {
    // Where char is signed, a byte such as 0xC3 is negative and would be formatted with a minus
    // sign; the unsigned value gives the two hex digits "C3".
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == '+' || byte >= 0x7F) {
      encoded += fmt::format("%{:02X}", byte);
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// With target "linux" and version "1.2.0%2B5", "/{{target}}/{{current_version}}" becomes
// "/linux/1.2.0%2B5". Values go in as given, so the caller encodes the version first. The
// percent-encoded spellings match uppercase hex digits only.
std::string expand_endpoint_url(std::string_view endpoint, std::string_view version,
                                std::string_view target, std::string_view arch,
                                std::string_view bundle_kind) {
  std::string url(endpoint);
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", target);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", bundle_kind);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{bundle_type}}", bundle_kind);
  return url;
}

// "/Applications/App.app/Contents/MacOS/app" gives "/Applications/App.app", while "/opt/tool/app"
// gives "/opt/tool". Each step up is tested first, so a path too short for the layout is reported
// as NotFound instead of yielding an empty or root path.
Result<std::filesystem::path> locate_app_bundle(const std::filesystem::path& executable) {
  auto missing = [] { return fail(Error::Kind::NotFound, std::string(kBundleLocationText)); };
  if (!has_parent(executable)) return missing();
  auto directory = executable.parent_path();
  if (directory.string().find("Contents/MacOS") == std::string::npos) return directory;
  if (!has_parent(directory)) return missing();
  auto contents = directory.parent_path();
  if (!has_parent(contents)) return missing();
  return contents.parent_path();
}

Result<std::filesystem::path> current_executable_path() {
  auto path = system::executable_path();
  if (!path) return fail(Error::Kind::NotFound, std::string(kBundleLocationText));
  return *path;
}

// The suffix belongs to the path, so a query or fragment is cut off and put back behind it:
// "/feed.json?channel=beta" becomes "/feed.json.minisig?channel=beta".
std::string feed_signature_url(std::string_view manifest_url) {
  const auto path_end = manifest_url.find_first_of("?#");
  std::string url(manifest_url.substr(0, path_end));
  url += kFeedSignatureSuffix;
  if (path_end != std::string_view::npos) url += manifest_url.substr(path_end);
  return url;
}

namespace {

// What the check trusts and has accepted before, read once per check.
struct FeedContext {
  // Lets a missing signature or a 204 answer pass. A signature that is present must still verify.
  bool accept_unsigned = false;
  std::optional<FeedTrust> trust;  // none when the built-in key cannot be read
  // Meaningful only while `trust` is empty; verify_feed_response puts its message into the
  // refusal.
  Error trust_error;
  UpdateState state;
  // Taken once, so every endpoint's feed is held to the same instant.
  std::chrono::system_clock::time_point now;
};

// A built-in key that cannot be read is recorded rather than returned as a failure. It matters
// only once a signature has to be verified, so a build that accepts unsigned feeds can go on
// without it.
FeedContext feed_context(const UpdaterSettings& settings, const CheckEnvironment& environment) {
  FeedContext context;
  context.accept_unsigned = settings.accept_unsigned_feeds;
  context.now = environment.now ? environment.now() : std::chrono::system_clock::now();
  if (!environment.state_file.empty()) context.state = load_update_state(environment.state_file);

  auto key_text = decode_signature_file(settings.pubkey);
  // The decoding error is wrapped in the same Result type, so a key that fails to decode and one
  // that fails to parse share the branch below.
  auto key = key_text ? minisign::parse_public_key(*key_text)
                      : Result<minisign::PublicKey>(std::unexpected(key_text.error()));
  if (!key) {
    context.trust_error = key.error();
    return context;
  }
  FeedTrust trust{.built_in = *key, .rotated = std::nullopt};
  // A rotation is kept under the built-in key it was accepted under; a build with another
  // built-in key starts from that key alone.
  if (context.state.rotated_key &&
      context.state.rotation_root == minisign::key_id_text(key->key_id))
    trust.rotated = context.state.rotated_key;
  context.trust = std::move(trust);
  return context;
}

// The feed's signature checked and its statement held to the state: the statement, or nothing
// for an unsigned manifest this build accepts, or the refusal.
Result<std::optional<VerifiedFeed>> verify_feed_response(const std::string& url,
                                                         const std::string& body,
                                                         const RequestSettings& request,
                                                         const CheckEnvironment& environment,
                                                         const FeedContext& context) {
  const std::string signature_url = feed_signature_url(url);
  // A transport failure is returned even when unsigned feeds are accepted: only an actual HTTP
  // answer can show that no signature is published.
  auto signature = TRY(http_get(signature_url, request, environment.http, kMaxFeedSignatureBytes));
  // 204 lies inside the success range but brings no signature text, so it counts as missing too.
  if (signature.status < 200 || signature.status > 299 || signature.status == 204) {
    if (context.accept_unsigned) return std::optional<VerifiedFeed>{};
    return fail(Error::Kind::InvalidInput, fmt::format(fmt::runtime(kFeedMissingSignatureText),
                                                       signature_url, signature.status));
  }
  if (!context.trust)
    return fail(Error::Kind::InvalidInput,
                "The built-in update key cannot be read: " + context.trust_error.message);
  auto verified = TRY(verify_feed(body, signature.body, *context.trust));
  // Freshness comes second because the sequence and expiry mean nothing until the signature over
  // them holds. A sequence equal to the accepted one passes, so the same feed can be fetched
  // again.
  TRY(check_feed_freshness(verified.statement, context.state.feed_sequence, context.now));
  return std::optional<VerifiedFeed>{std::move(verified)};
}

// The manifest must repeat the statement its signature carries.
Result<void> check_manifest_statement(const UpdateManifest& manifest,
                                      const FeedStatement& statement) {
  // A field the manifest lacks is an empty optional and compares unequal, so leaving one out is
  // refused too. The expiry is compared as text: the same instant written once with "Z" and once
  // with "+00:00" differs.
  if (manifest.sequence != statement.sequence || manifest.expires != statement.expires_text)
    return fail(Error::Kind::InvalidInput,
                "The update feed's \"sequence\" and \"expires\" differ from its signed statement.");
  return {};
}

}  // namespace

Result<std::optional<PendingUpdate>> check_for_update(const UpdaterSettings& settings,
                                                      const CheckOptions& options,
                                                      const CheckEnvironment& environment) {
  const Diagnostics& diagnostics =
      environment.diagnostics ? *environment.diagnostics : silent_diagnostics();

  if (settings.endpoints.empty())
    return fail(Error::Kind::InvalidInput, std::string(kNoEndpointsText));
  // Resolved before any request, so a copy whose bundle cannot be located never contacts an
  // endpoint.
  auto bundle = TRY(locate_app_bundle(environment.executable_path));

  RequestSettings request;
  request.headers = TRY(build_header_list(options.headers));
  if (options.timeout_ms) request.timeout = split_timeout(*options.timeout_ms);
  if (options.proxy) request.proxy = TRY(parse_absolute_url(*options.proxy)).text;
  std::string_view target =
      options.target ? std::string_view(*options.target) : environment.platform.target;
  // An Accept header given in the options takes precedence over this default.
  if (!has_header(request.headers, "Accept"))
    request.headers.emplace_back("Accept", "application/json");

  const SemanticVersion current = TRY(parse_semantic_version(environment.current_version));
  const std::string current_text = to_string(current);
  const std::string version_text = encode_version_for_url(current_text);
  // Read before the loop, so all endpoints are judged against the same accepted sequence and key.
  const FeedContext context = feed_context(settings, environment);

  // The latest endpoint failure, returned only if no later endpoint delivers an acceptable
  // manifest.
  std::optional<Error> last_error;
  std::optional<UpdateManifest> manifest;
  std::optional<VerifiedFeed> verified;
  json raw_manifest;
  for (const auto& endpoint : settings.endpoints) {
    // An expanded endpoint that is not a valid URL ends the whole check; the remaining endpoints
    // are not tried.
    const auto url = TRY(parse_absolute_url(expand_endpoint_url(endpoint, version_text, target,
                                                                environment.platform.arch,
                                                                environment.platform.bundle_kind)));
    diagnostics.debug("checking for updates {}", without_password(url.text));
    if (request.proxy) diagnostics.debug("using proxy {}", without_password(*request.proxy));

    auto response = http_get(url.text, request, environment.http, kMaxManifestBytes);
    if (!response) {
      diagnostics.error("failed to check for updates: {}", response.error().message);
      last_error = response.error();
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      // Only logged: last_error keeps whatever an earlier endpoint left there. If every endpoint
      // answers like this, the check ends with kNoValidReleaseText.
      diagnostics.error("update endpoint did not respond with a successful status code");
      continue;
    }
    if (response->status == 204) {
      diagnostics.debug("update endpoint returned 204 No Content");
      // An unsigned "no update" would let anyone between here and the maker hide every release.
      if (!context.accept_unsigned) {
        diagnostics.error("refused the update feed: {}", kFeedNoContentText);
        last_error = Error{Error::Kind::InvalidInput, std::string(kFeedNoContentText)};
        continue;
      }
      // An accepted "no update" is final: later endpoints are not asked, and errors of earlier
      // ones are dropped.
      return std::optional<PendingUpdate>{};
    }

    // Verified before a byte of it is parsed.
    auto feed = verify_feed_response(url.text, response->body, request, environment, context);
    if (!feed) {
      diagnostics.error("refused the update feed: {}", feed.error().message);
      last_error = feed.error();
      continue;
    }

    auto body = decode_manifest_body(response->body);
    // Unlike a refused signature or a malformed field, a body that cannot be decoded ends the
    // check without asking the next endpoint.
    if (!body)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("error decoding response body: {}", body.error().message));
    if (diagnostics.enabled()) diagnostics.debug("update response: {}", dump(*body));

    auto read = read_update_manifest(*body);
    // The inner optional is empty for an accepted unsigned manifest, which has no statement to
    // agree with. A mismatch is stored as the read error, so it takes the same path as a malformed
    // manifest.
    if (read && *feed) {
      if (auto agrees = check_manifest_statement(*read, (*feed)->statement); !agrees)
        read = std::unexpected(agrees.error());
    }
    if (!read) {
      diagnostics.error("failed to deserialize update response: {}", read.error().message);
      last_error = read.error();
      continue;
    }
    if (diagnostics.enabled())
      diagnostics.debug("parsed release response {}", dump(manifest_to_json(*read)));
    // Clears failures of earlier endpoints. If the first one timed out and the second delivered,
    // the test after the loop would otherwise return the timeout.
    last_error.reset();
    manifest = std::move(*read);
    verified = std::move(*feed);
    raw_manifest = std::move(*body);
    break;
  }

  if (last_error) return std::unexpected(std::move(*last_error));
  // Reached without an error only when every endpoint answered with a status outside 200 to 299.
  if (!manifest) return fail(Error::Kind::NotFound, std::string(kNoValidReleaseText));

  // What the accepted feed established, kept before anything else is decided, so an older feed
  // is refused from now on even when this one offers nothing.
  UpdateState state = context.state;
  const bool needs_bucket = needs_rollout_bucket(*manifest, options.ignore_rollout);
  if (!environment.state_file.empty() && (verified || needs_bucket)) {
    const std::string root =
        context.trust ? minisign::key_id_text(context.trust->built_in.key_id) : std::string();
    auto kept = change_update_state(environment.state_file, [&](UpdateState& kept_state) {
      if (verified) {
        // The stored sequence can only rise: if the state handed in already holds 12 and this feed
        // carries 10, it stays 12.
        kept_state.feed_sequence = std::max(kept_state.feed_sequence, verified->statement.sequence);
        // A rotation is stored when there is none yet, when the stored one belongs to another
        // built-in key, or when it is older. With 3 stored, statement 4 replaces it and a repeated
        // 3 changes nothing. Key and root are set together, since feed_context ignores a key whose
        // root does not match.
        if (verified->rotation &&
            (!kept_state.rotated_key || kept_state.rotation_root != root ||
             kept_state.rotated_key->sequence < verified->rotation->sequence)) {
          kept_state.rotated_key = verified->rotation;
          kept_state.rotation_root = root;
        }
      }
      // Drawn once and then kept, so a copy does not move in or out of a staged rollout from one
      // check to the next.
      if (needs_bucket && !kept_state.rollout_bucket)
        kept_state.rollout_bucket = draw_rollout_bucket();
    });
    if (kept) {
      state = std::move(*kept);
    } else {
      // A state that cannot be saved does not end the check; the decisions below then use the
      // state read at the start.
      diagnostics.warn("{}", kept.error().message);
    }
  }
  if (verified && verified->rotation)
    diagnostics.info("trusting the update key of rotation statement {}",
                     verified->rotation->sequence);

  // With 2.1.0 running, a manifest for 2.0.0 counts as an update only when downgrades are allowed;
  // the same version never does.
  bool update_available = options.allow_downgrades ? differs(manifest->version, current)
                                                   : is_newer(manifest->version, current);
  // The entry is chosen even when there is no update, so a manifest that lacks this platform
  // is reported either way.
  auto entry =
      TRY(select_platform_entry(*manifest, options.target, environment.platform, &diagnostics));
  if (!update_available) return std::optional<PendingUpdate>{};
  if (!offered_to_this_copy(*manifest, state.rollout_bucket, options.ignore_rollout)) {
    diagnostics.debug("the release {} is not offered to this copy yet",
                      to_string(manifest->version));
    return std::optional<PendingUpdate>{};
  }
  std::optional<DeltaOffer> delta;
  // The first offer whose `from` equals the running version wins. Both sides are compared as
  // parsed versions, and an offer whose `from` does not parse is passed over.
  for (auto& offer : entry.deltas)
    if (auto from = parse_release_version(offer.from); from && !differs(*from, current)) {
      delta = std::move(offer);
      break;
    }

  // Archives are checked with the key the feed's trust names, decided in one place.
  std::optional<RotatedKey> rotated = context.trust ? context.trust->rotated : std::nullopt;
  // The key handed over by this feed outranks the one read at the start, even if saving it failed.
  if (verified && verified->rotation) rotated = verified->rotation;
  std::string pubkey = archive_verification_key(entry.signature, settings.pubkey, rotated);
  std::vector<std::string> key_rotation;
  // When the built-in key was chosen there is no chain to prove, so the statements stay empty.
  if (rotated && pubkey != settings.pubkey) key_rotation = rotated->statements;
  // The entry's signature is moved out here, so the archive key has to be chosen from it
  // beforehand.
  return std::optional<PendingUpdate>{PendingUpdate{
      .current_version = current_text,
      .version = to_string(manifest->version),
      .date = manifest->pub_date,
      .notes = manifest->notes,
      .download_url = std::move(entry.url),
      .signature = std::move(entry.signature),
      .raw_json = std::move(raw_manifest),
      .request = std::move(request),
      .pubkey = std::move(pubkey),
      .key_rotation = std::move(key_rotation),
      .bundle_location = std::move(bundle),
      .allow_downgrades = options.allow_downgrades,
      .delta = std::move(delta),
  }};
}

}  // namespace corvanta
