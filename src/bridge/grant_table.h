#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace corvanta::bridge {

// One grant as the build-time generator writes it (see tools/gen/gen_permissions.cpp). A local
// grant matches pages from the app origin; a remote one pages whose address matches one of
// `remote`.
struct GrantSpec {
  std::string_view key;
  bool local = true;
  std::span<const std::string_view> remote;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

struct GrantTableSpec {
  std::span<const GrantSpec> grants;  // sorted by key; a key may have several grants
  std::span<const std::string_view> denied;
};

// The permission table resolved from the capability and the services' permission lists at build
// time (generated source).
const GrantTableSpec& builtin_grant_spec() noexcept;

enum class PageOrigin { Local, Remote };

struct OperationGrant {
  PageOrigin origin = PageOrigin::Local;
  std::vector<std::string> remote_patterns;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::string> scope;  // no grant of the shipped table carries scope data
};

// Who is asking: the page's current address, classified, and the labels of its window and web
// view.
struct Requester {
  PageOrigin origin = PageOrigin::Remote;
  std::string_view url;
  std::string_view window_label;
  std::string_view webview_label;
};

// What the bridge checks every "plugin:" request against. Immutable after create(), so it may be
// read from any thread.
class GrantTable {
 public:
  // Fails when a window or web-view pattern is not a well-formed wildcard pattern.
  static Result<GrantTable> create(const GrantTableSpec& definition);

  // The grant that lets `requester` run `key`, or nothing (a refusal).
  const OperationGrant* find(std::string_view key, const Requester& requester) const;

  std::size_t size() const { return m_grants.size(); }
  std::vector<std::string> keys() const;
  const std::vector<OperationGrant>* grants(std::string_view key) const;
  const std::set<std::string, std::less<>>& denied() const { return m_denied; }

 private:
  std::map<std::string, std::vector<OperationGrant>, std::less<>> m_grants;
  std::set<std::string, std::less<>> m_denied;
};

// Whether `url` belongs to the app origin: same scheme and host, compared without regard to
// letter case. Anything that does not parse as an absolute address is remote.
PageOrigin classify_origin(std::string_view url);
// The same for an address already parsed.
PageOrigin classify_origin(const UrlParts& url);

}  // namespace corvanta::bridge
