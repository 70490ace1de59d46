/*
 * Streams one HTTP GET into memory through libcurl and judges the answer while it arrives.
 * download_update lends the callbacks a Transfer on its own stack: on_header keeps the length
 * announced by the latest response, and on_body uses it on the first chunk to accept or refuse the
 * download, then reports, stores and hashes each chunk. A callback refuses by noting the reason in
 * Transfer and returning 0, so those notes have to be read before the CURLcode. The functions in
 * between build the event JSON and the error texts that this path sends out.
 */
#include "update/download/download_update.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/ascii.h"
#include "base/curl_handles.h"

namespace corvanta {

namespace {

// Views string literals, so the result stays valid for good. A code without an entry still gives a
// full text: 599 becomes "599 <unknown status code>" in http_status_text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Reaches both callbacks through their `user` pointer. The pointers are borrowed from
// download_update, so they hold only while that call is running.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  const UpdateEventSink* events = nullptr;
  std::uint64_t max_size = 0;
  // Kept as raw text until the first body chunk, because only then is it known that no further
  // response of a redirect chain will replace it.
  std::optional<std::string> content_length_header;
  bool started = false;
  // 0 means that on_body recorded no refusal.
  long refused_status = 0;
  bool too_large = false;
  DownloadedBody body;
  minisign::DataHasher hasher;

  void emit(const nlohmann::json& event) const {
    // Calling an empty std::function throws, so this test lets a caller pass no sink at all.
    if (*events) (*events)(event);
  }
};

// Gets one header line per call, not NUL-terminated, hence the view built from the length. libcurl
// aborts the transfer when the returned count differs from what it passed, so ignored lines answer
// the full count too.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every response of a redirect chain starts with its status line; only the last one's
  // headers describe the body.
  if (line.starts_with("HTTP/")) {
    // Without the reset, a 302 with "Content-Length: 154" followed by a 200 without that header
    // would announce 154 bytes for the archive.
    transfer->content_length_header.reset();
    return size * count;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and leaves here.
  if (colon == std::string_view::npos) return size * count;
  if (!equals_ignoring_ascii_case(line.substr(0, colon), "content-length")) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // The line still carries its CRLF, and parse_content_length refuses anything but digits:
  // "1234\r\n" untrimmed would count as no length.
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  // When one response repeats the header, the last value wins.
  transfer->content_length_header = std::string(value);
  return size * count;
}

// Runs once per chunk. Returning 0 for a chunk that holds bytes makes easy_perform stop with a
// write error, which is how both refusals below end the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (!transfer->started) {
    long status = 0;
    transfer->curl->easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // A refused download sends no events at all, so the status is judged before Started.
    if (status < 200 || status > 299) {
      transfer->refused_status = status;
      return 0;
    }
    // A length that cannot be parsed is treated like a missing one: Started then carries null, and
    // the running check further down is what limits the body.
    auto length = transfer->content_length_header
                      ? parse_content_length(*transfer->content_length_header)
                      : std::nullopt;
    // Has to come before the reserve, so that an announced size above the limit never leads to an
    // allocation.
    if (length && *length > transfer->max_size) {
      transfer->too_large = true;
      return 0;
    }
    if (length) transfer->body.bytes.reserve(static_cast<std::size_t>(*length));
    transfer->started = true;
    transfer->emit(started_event(length));
  }
  // Written as a subtraction so that nothing can overflow; the stored size never exceeds max_size
  // because each earlier chunk passed this same test. With a limit of 100 and 90 bytes held, a
  // chunk of 10 is kept and one of 11 is refused.
  if (bytes > transfer->max_size - transfer->body.bytes.size()) {
    transfer->too_large = true;
    return 0;
  }
  // Carries the size of this chunk, not a running total; a receiver has to add them up.
  transfer->emit(progress_event(bytes));
  transfer->body.bytes.append(data, bytes);
  // Fed the same bytes in the same order as the append, so the digest matches the stored body
  // without a second pass over it.
  transfer->hasher.update(std::string_view(data, bytes));
  return bytes;
}

}  // namespace

// The "contentLength" key is present in both cases, with null for an unknown size.
nlohmann::json started_event(std::optional<std::uint64_t> content_length) {
  return {{"event", "Started"},
          {"data",
           {{"contentLength",
             content_length ? nlohmann::json(*content_length) : nlohmann::json(nullptr)}}}};
}

nlohmann::json progress_event(std::uint64_t chunk_length) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

nlohmann::json finished_event() {
  return {{"event", "Finished"}};
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // Tested after the sign is dropped, so a lone "+" is refused like an empty value. In "++5" the
  // second sign fails the digit test.
  if (value.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

std::string http_status_text(long status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

std::string download_status_error(long status) {
  return fmt::format("`Download request failed with status: {}`", http_status_text(status));
}

HeaderList download_headers(const HeaderList& headers) {
  HeaderList result = headers;
  if (!has_header(result, "Accept")) result.emplace_back("Accept", "application/octet-stream");
  return result;
}

Result<DownloadedBody> download_update(const DownloadRequest& request,
                                       const UpdateEventSink& events,
                                       const HttpClientOptions& client, std::uint64_t max_size) {
  // Declared before `opened` so that it outlives the curl handle. It starts zeroed, which lets an
  // empty string mean that no detail was written.
  char error_buffer[CURL_ERROR_SIZE] = {};
  auto opened =
      open_update_request(request.url, request.settings, download_headers(request.settings.headers),
                          client, error_buffer);
  if (!opened) return std::unexpected(opened.error());
  const CurlLibrary& curl = *opened->curl;
  CURL* h = opened->easy.get();

  Transfer transfer;
  transfer.curl = &curl;
  transfer.easy = h;
  transfer.events = &events;
  transfer.max_size = max_size;

  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl.easy_perform(h);
  // A refusal from on_body also leaves a write error in `code`, so both recorded reasons are
  // tested first; otherwise they would be reported as a failed transfer.
  if (transfer.refused_status != 0)
    return fail(Error::Kind::Io, download_status_error(transfer.refused_status));
  if (transfer.too_large)
    return fail(Error::Kind::Io,
                fmt::format("error reading a response body from url ({}): the archive is larger "
                            "than {} bytes",
                            request.url, max_size));
  if (code != CURLE_OK) {
    std::string_view detail =
        error_buffer[0] != '\0' ? std::string_view(error_buffer) : curl.easy_strerror(code);
    // `started` tells the phase: once a first chunk was accepted the failure concerns the body,
    // before that the request itself.
    if (transfer.started)
      return fail(Error::Kind::Io, fmt::format("error decoding response body from url ({}): {}",
                                               request.url, detail));
    // Only a failed connection gets its own kind; an unresolved host or a timeout stays Io.
    auto kind = code == CURLE_COULDNT_CONNECT ? Error::Kind::ConnectionRefused : Error::Kind::Io;
    return fail(kind, fmt::format("error sending request for url ({}): {}", request.url, detail));
  }

  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An answer without a body never reached the body callback, where the status is judged.
  if (status < 200 || status > 299) return fail(Error::Kind::Io, download_status_error(status));

  transfer.emit(finished_event());
  transfer.body.digest = transfer.hasher.finish();
  // A member of a local is not moved implicitly; without std::move the whole archive would be
  // copied.
  return std::move(transfer.body);
}

}  // namespace corvanta
