#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/signature/minisign.h"
#include "update/signature/verify_update_signature.h"
#include "update/transfer/http_client.h"
#include "update/transfer/request_settings.h"

namespace corvanta {

// Receives the progress events of one download, in order, on the downloading thread. Sending
// must not fail the download, so a sink whose page is gone simply drops them.
using UpdateEventSink = std::function<void(const nlohmann::json& event)>;

// The verified archive a page keeps under a handle until it installs it.
struct DownloadedUpdate {
  std::string bytes;
};

struct DownloadRequest {
  std::string url;
  RequestSettings settings;
};

struct DownloadedBody {
  std::string bytes;
  // BLAKE2b-512 of `bytes`, computed chunk by chunk while they arrived.
  minisign::Digest digest{};
};

nlohmann::json started_event(std::optional<std::uint64_t> content_length);
nlohmann::json progress_event(std::uint64_t chunk_length);
nlohmann::json finished_event();

// A Content-Length value: decimal digits with an optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found": the code and its standard reason phrase.
std::string http_status_text(long status);

// The text a page receives for a download answered outside 200 to 299, backticks included.
std::string download_status_error(long status);

// Adds "Accept: application/octet-stream" unless the headers carry an Accept of their own.
HeaderList download_headers(const HeaderList& headers);

// GET of the archive, streaming the body into memory and reporting Started, one Progress per
// chunk and Finished to `events`. Blocking; safe from any thread.
Result<DownloadedBody> download_update(const DownloadRequest& request,
                                       const UpdateEventSink& events,
                                       const HttpClientOptions& client,
                                       std::uint64_t max_size = kMaxUpdateArchiveSize);

}  // namespace corvanta
