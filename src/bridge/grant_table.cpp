/*
 * Decides whether a page may run an operation, using a table built once from a generated spec.
 * create() copies the spec's borrowed views into owned strings and groups the grants by key.
 * find() then consults the denied set, the requester's origin and its labels, in that order, and
 * answers with a pointer into the table. classify_origin() yields the origin kind that find()
 * compares, falling back to Remote.
 */
#include "bridge/grant_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/ascii.h"
#include "base/url.h"
#include "bridge/glob_match.h"
#include "config/app_config.h"
#include "config/wildcard_pattern.h"

namespace corvanta::bridge {

namespace {

std::vector<std::string> to_strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

}  // namespace

PageOrigin classify_origin(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed ? classify_origin(*parsed) : PageOrigin::Remote;
}

PageOrigin classify_origin(const UrlParts& url) {
  const auto& scheme = url.scheme;
  const auto& host = url.host;
  // An address without a host is settled here, before `*host` is dereferenced below.
  if (!host) return PageOrigin::Remote;
  return ascii_lowercase(scheme) == kAppScheme && ascii_lowercase(*host) == kAppHost
             ? PageOrigin::Local
             : PageOrigin::Remote;
}

Result<GrantTable> GrantTable::create(const GrantTableSpec& definition) {
  GrantTable table;
  for (const GrantSpec& grant : definition.grants) {
    // Remote patterns are checked along with the label patterns; the first malformed one fails the
    // whole table.
    for (auto patterns : {grant.windows, grant.webviews, grant.remote}) {
      for (std::string_view pattern : patterns)
        if (auto checked = check_wildcard_pattern(pattern); !checked)
          return fail(checked.error().kind,
                      fmt::format("permission for {}: {}", grant.key, checked.error().message));
    }
    // Repeated keys append to one list, so find() tries their grants in spec order.
    table.m_grants[std::string(grant.key)].push_back(OperationGrant{
        .origin = grant.local ? PageOrigin::Local : PageOrigin::Remote,
        .remote_patterns = to_strings(grant.remote),
        .window_patterns = to_strings(grant.windows),
        .webview_patterns = to_strings(grant.webviews),
        .scope = std::nullopt,
    });
  }
  for (std::string_view key : definition.denied) table.m_denied.emplace(key);
  return table;
}

const OperationGrant* GrantTable::find(std::string_view key, const Requester& requester) const {
  // Denial is tested first, so it overrides any grant for the same key.
  if (m_denied.contains(key)) return nullptr;
  auto it = m_grants.find(key);
  if (it == m_grants.end()) return nullptr;
  // An empty pattern list matches nothing: a grant with neither window nor web-view patterns
  // admits nobody.
  auto any_matches = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, label); });
  };
  for (const OperationGrant& grant : it->second) {
    const bool origin_matches = grant.origin == PageOrigin::Local
                                    ? requester.origin == PageOrigin::Local
                                    : requester.origin == PageOrigin::Remote &&
                                          any_matches(grant.remote_patterns, requester.url);
    if (!origin_matches) continue;
    // Either label is enough; the two need not both match.
    if (any_matches(grant.window_patterns, requester.window_label) ||
        any_matches(grant.webview_patterns, requester.webview_label))
      return &grant;
  }
  return nullptr;
}

std::vector<std::string> GrantTable::keys() const {
  std::vector<std::string> out;
  out.reserve(m_grants.size());
  for (const auto& [key, grants] : m_grants) out.push_back(key);
  return out;
}

// Lists what was granted without consulting m_denied, so a non-null result does not mean find()
// would agree.
const std::vector<OperationGrant>* GrantTable::grants(std::string_view key) const {
  auto it = m_grants.find(key);
  return it == m_grants.end() ? nullptr : &it->second;
}

}  // namespace corvanta::bridge
