#include "base/curl_handles.h"

#include <fmt/format.h>

namespace corvanta {

Result<CurlSlist> make_header_list(std::span<const std::pair<std::string, std::string>> headers) {
  CurlSlist list;
  for (const auto& [name, value] : headers) {
    std::string line =
        value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (!extended) return fail(Error::Kind::Other, "failed to build the request headers");
    (void)list.release();
    list.reset(extended);
  }
  return list;
}

}  // namespace corvanta
