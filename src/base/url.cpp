#include "base/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.h"

namespace corvanta {

namespace {

// Longer addresses are refused by the transfer library too.
constexpr std::size_t kMaxUrlLength = 8'000'000;
constexpr std::size_t kMaxSchemeLength = 40;

std::unexpected<Error> invalid(std::string_view why) {
  return fail(Error::Kind::InvalidInput, fmt::format("invalid URL: {}", why));
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

bool is_host_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The scheme, lower case, when `text` starts with one and a colon.
std::optional<std::string> read_scheme(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && end <= kMaxSchemeLength &&
         (is_alpha(text[end]) || (end > 0 && (is_digit(text[end]) || text[end] == '+' ||
                                              text[end] == '-' || text[end] == '.'))))
    ++end;
  if (end == 0 || end > kMaxSchemeLength || end == text.size() || text[end] != ':')
    return std::nullopt;
  std::string scheme(text.substr(0, end));
  for (char& c : scheme) c = ascii_lower(c);
  return scheme;
}

// One number of an IPv4 address in any base the C library reads (0x1f, 017, 15); nothing when
// it is above 32 bits. `at` moves past the digits read.
std::optional<std::uint64_t> read_ipv4_number(std::string_view text, std::size_t& at) {
  unsigned base = 10;
  if (text[at] == '0' && at + 2 < text.size() && ascii_lower(text[at + 1]) == 'x' &&
      is_hex(text[at + 2])) {
    base = 16;
    at += 2;
  } else if (text[at] == '0') {
    base = 8;
  }
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    const bool digit = base == 16 ? is_hex(c) : is_digit(c) && (base == 10 || c < '8');
    if (!digit) break;
    value = value * base + static_cast<unsigned>(hex_value(c));
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

// A host written as an IPv4 address in one of the short or non-decimal forms that resolvers
// accept ("127.1", "0x7f.0.0.1", "2130706433"), as four decimal numbers; nothing when the host
// is a name.
std::optional<std::string> normalised_ipv4(std::string_view host) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  std::size_t at = 0;
  for (;;) {
    if (at >= host.size() || !is_digit(host[at])) return std::nullopt;
    auto number = read_ipv4_number(host, at);
    if (!number) return std::nullopt;
    parts[count++] = *number;
    if (at == host.size()) break;
    if (host[at] != '.' || count == 4) return std::nullopt;
    ++at;
  }
  std::uint64_t address = 0;
  switch (count) {
    case 1: address = parts[0]; break;
    case 2:
      if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return std::nullopt;
      address = parts[0] << 24 | parts[1];
      break;
    case 3:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return std::nullopt;
      address = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    default:
      for (auto part : parts)
        if (part > 0xFF) return std::nullopt;
      address = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
      break;
  }
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// "[...]" holding an IPv6 address; the shorter standard spelling replaces the given one when
// there is one. Zone identifiers are not taken.
Result<std::string> read_ipv6_host(std::string_view bracketed) {
  const std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
  if (inner.size() < 2) return invalid("bad IPv6 address");
  for (char c : inner)
    if (!is_hex(c) && c != ':' && c != '.') return invalid("bad IPv6 address");
  const std::string address(inner);
  in6_addr binary{};
  if (::inet_pton(AF_INET6, address.c_str(), &binary) != 1) return invalid("bad IPv6 address");
  std::array<char, INET6_ADDRSTRLEN> shorter{};
  if (::inet_ntop(AF_INET6, &binary, shorter.data(), shorter.size()) &&
      std::string_view(shorter.data()).size() < address.size())
    return fmt::format("[{}]", shorter.data());
  return std::string(bracketed);
}

struct Authority {
  std::string userinfo;  // "user:password@" as given, or empty
  std::string host;
  std::string port;  // empty when the address names none
};

// A proxy address may carry a user name and password. ';' is left out: some schemes read
// options after it.
bool is_userinfo_char(char c) {
  return is_host_char(c) || c == ':' || c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' ||
         c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == '=';
}

// "0080" is port 80; an empty port is no port at all.
bool read_port(std::string_view digits, std::string& port) {
  unsigned long value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFF) return false;
  }
  if (!digits.empty()) port = std::to_string(value);
  return true;
}

Result<Authority> read_authority(std::string_view authority) {
  Authority out;
  // The first "@" ends the user name and password; the host check refuses any later one.
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!std::all_of(userinfo.begin(), userinfo.end(), is_userinfo_char))
      return invalid("bad user name or password");
    out.userinfo = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("bad IPv6 address");
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return invalid("bad port number");
    port = rest.substr(rest.empty() ? 0 : 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!read_port(port, out.port)) return invalid("bad port number");
  if (host.empty()) return invalid("no host");
  if (host.starts_with('[')) {
    auto literal = read_ipv6_host(host);
    if (!literal) return std::unexpected(literal.error());
    out.host = std::move(*literal);
    return out;
  }
  for (char c : host)
    if (!is_host_char(c)) return invalid("bad host name");
  out.host = normalised_ipv4(host).value_or(std::string(host));
  return out;
}

// Drops "." and ".." segments the standard way; a ".." never climbs above the root.
std::string without_dot_segments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      const auto next = path.find('/', path.front() == '/' ? 1 : 0);
      const auto segment = next == std::string_view::npos ? path.size() : next;
      out += path.substr(0, segment);
      path.remove_prefix(segment);
    }
  }
  return out;
}

// Bytes the shell never needs in an address and that readers disagree on: controls, anything
// outside ASCII and the backslash some read as a slash. Spaces only when asked for.
bool has_unsupported_bytes(std::string_view text, bool allow_space) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\' || (c == ' ' && !allow_space)) return true;
  }
  return false;
}

// Drive letters ("/c:/", "/c|") belong to other systems.
bool names_drive(std::string_view path) {
  return path.size() >= 3 && is_alpha(path[1]) && (path[2] == ':' || path[2] == '|');
}

}  // namespace

Result<UrlParts> parse_url(std::string_view text, UrlPath path_mode) {
  if (text.size() > kMaxUrlLength) return invalid("too long");
  if (has_unsupported_bytes(text, path_mode == UrlPath::AsIs))
    return invalid("unsupported character");
  auto scheme = read_scheme(text);
  if (!scheme) return invalid("no scheme");
  std::string_view rest = text.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return invalid("the scheme is not followed by \"//\"");
  rest.remove_prefix(2);

  UrlParts parts;
  std::string userinfo;
  parts.scheme = *scheme;
  const bool is_file = parts.scheme == "file";
  if (is_file) {
    // Only this machine: no host, "localhost" or "127.0.0.1".
    for (std::string_view local : {"localhost/", "127.0.0.1/"}) {
      if (rest.size() >= local.size() &&
          std::equal(local.begin(), local.end(), rest.begin(),
                     [](char a, char b) { return a == ascii_lower(b); })) {
        rest.remove_prefix(local.size() - 1);
        break;
      }
    }
    if (!rest.starts_with('/')) return invalid("a file address names another machine");
    if (names_drive(rest)) return invalid("a file address names a drive");
  } else {
    const auto end = rest.find_first_of("/?#");
    auto authority = read_authority(rest.substr(0, end));
    if (!authority) return std::unexpected(authority.error());
    userinfo = std::move(authority->userinfo);
    parts.host = std::move(authority->host);
    if (!authority->port.empty()) parts.port = std::move(authority->port);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }

  std::optional<std::string_view> fragment;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    // libcurl leaves a file address's query out of the address it writes back.
    if (is_file) return invalid("a file address has a query");
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.empty()) rest = "/";
  parts.path = path_mode == UrlPath::Normalised ? without_dot_segments(rest) : std::string(rest);
  // The transfer library cannot read back the file address of the root folder it writes.
  if (is_file && parts.path == "/") return invalid("a file address names no file");
  if (is_file && names_drive(parts.path)) return invalid("a file address names a drive");

  parts.text = parts.scheme + "://" + userinfo;
  if (parts.host) parts.text += *parts.host;
  if (parts.port) parts.text += ":" + *parts.port;
  parts.text += parts.path;
  if (parts.query && !parts.query->empty()) parts.text += "?" + *parts.query;
  if (fragment && !fragment->empty()) {
    parts.text += '#';
    parts.text += *fragment;
  }
  return parts;
}

Result<ParsedUrl> parse_absolute_url(std::string_view text) {
  auto parts = parse_url(text);
  if (!parts) return std::unexpected(parts.error());
  return ParsedUrl{.text = std::move(parts->text), .scheme = std::move(parts->scheme)};
}

std::string without_password(std::string_view text) {
  std::string out(text);
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return out;
  const auto start = scheme_end + 3;
  // The first "@" of the authority ends the user part, as in parse_url.
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  const auto at = authority.find('@');
  const auto colon = authority.substr(0, at == std::string_view::npos ? 0 : at).find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) return out;
  out.replace(start + colon + 1, at - colon - 1, "***");
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && is_hex(text[at + 1]) && is_hex(text[at + 2])) {
      out += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out;
}

}  // namespace corvanta
