#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanta {

// A version in Semantic Versioning 2.0.0 form: major.minor.patch, an optional pre-release
// after "-" and optional build metadata after "+", both lists of dot-separated identifiers.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Strict reading: no prefix, no surrounding space. Numeric parts must fit 64 bits and carry no
// leading zeros; identifiers are non-empty runs of [0-9A-Za-z-].
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// A release version as manifests write it: every leading lower-case "v" is dropped first.
Result<SemanticVersion> parse_release_version(std::string_view text);

// The canonical text, e.g. "2.0.8-beta.1+7".
std::string to_string(const SemanticVersion& version);

// Precedence of Semantic Versioning 2.0.0, with build metadata breaking the remaining tie:
// none ranks lowest, then identifiers compare one by one (all-digit ones numerically, leading
// zeros ignored, and below the others; the others as ASCII), and a shorter list ranks lower.
std::weak_ordering compare_versions(const SemanticVersion& left, const SemanticVersion& right);

// The update rules: "newer" ranks strictly above; "differs" differs in any part.
bool is_newer(const SemanticVersion& candidate, const SemanticVersion& current);
bool differs(const SemanticVersion& candidate, const SemanticVersion& current);

}  // namespace corvanta
