#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

// The platform an update is built for: operating-system family, processor architecture and
// packaging kind. Manifests key their archives by these joined with "-".
struct PlatformTriple {
  std::string_view target;
  std::string_view arch;
  std::string_view bundle_kind;
};

#if defined(__APPLE__)
inline constexpr std::string_view kBuildTarget = "darwin";
#else
inline constexpr std::string_view kBuildTarget = "linux";
#endif

#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "aarch64";
#else
#error "no update architecture name for this processor"
#endif

inline constexpr std::string_view kBuildBundleKind = "app";

inline constexpr PlatformTriple kBuildPlatform{kBuildTarget, kBuildArch, kBuildBundleKind};

// The manifest keys tried in order when no target is given: with the bundle kind, then without.
std::vector<std::string> fallback_platform_keys(const PlatformTriple& platform);

}  // namespace corvanta
