/*
 * Ties libcurl's transfer handles and header lists to owning pointers. Creation uses the entry
 * points the caller passes in, while the deleters fetch them from curl_library(), as a deleter has
 * no such argument.
 */
#include "base/curl_handles.h"

#include <fmt/format.h>

namespace corvanta {

void CurlEasyDeleter::operator()(CURL* handle) const {
  if (auto curl = curl_library()) (*curl)->easy_cleanup(handle);
}

void CurlSlistDeleter::operator()(curl_slist* list) const {
  if (auto curl = curl_library()) (*curl)->slist_free_all(list);
}

Result<CurlEasy> make_easy_handle(const CurlLibrary& curl) {
  CurlEasy easy(curl.easy_init());
  if (!easy) return fail(Error::Kind::Other, "failed to create an HTTP client");
  return easy;
}

Result<CurlSlist> make_header_list(const CurlLibrary& curl,
                                   std::span<const std::pair<std::string, std::string>> headers) {
  CurlSlist list;
  for (const auto& [name, value] : headers) {
    std::string line =
        value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    // On failure libcurl leaves the old list untouched, so `list` still owns it and frees it on
    // return.
    curl_slist* extended = curl.slist_append(list.get(), line.c_str());
    if (!extended) return fail(Error::Kind::Other, "failed to build the request headers");
    (void)list.release();
    // The append returns the head of the whole list, usually the pointer already held. Releasing
    // it first keeps reset from freeing the nodes it is about to own.
    list.reset(extended);
  }
  return list;
}

}  // namespace corvanta
