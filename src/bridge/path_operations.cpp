#include "bridge/path_operations.h"

#include <fmt/format.h>

#include <map>
#include <vector>

namespace corvanta::bridge::paths {

namespace {

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  if (trailing && out != "/") out += '/';
  return out;
}

std::string join(std::span<const std::string> parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "." : normalize(joined);
}

std::string resolve(std::span<const std::string> parts, std::string_view cwd) {
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend() && !is_absolute(path); ++it) {
    if (it->empty()) continue;
    path = path.empty() ? *it : *it + "/" + path;
  }
  if (!is_absolute(path)) path = path.empty() ? std::string(cwd) : std::string(cwd) + "/" + path;
  std::string out = normalize(path);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return absolute ? "/" : ".";
  std::string_view head = path.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  if (head.empty()) return "/";
  return std::string(head);
}

std::string basename(std::string_view path, std::optional<std::string_view> ext) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "";
  const auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext))
    base.remove_suffix(ext->size());
  return std::string(base);
}

std::string extname(std::string_view path) {
  const std::string base = basename(path, std::nullopt);
  const auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0 || base == "..") return "";
  return base.substr(dot);
}

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

Result<std::string> resolve_directory(std::string_view name, const DirectoryContext& context) {
  // The folders keep the same layout on every platform, as the server log does.
  static const std::map<std::string_view, std::string_view, std::less<>> kUnderHome = {
      {"home", ""},
      {"config", "Library/Application Support"},
      {"data", "Library/Application Support"},
      {"local_data", "Library/Application Support"},
      {"cache", "Library/Caches"},
      {"log", "Library/Logs"},
      {"document", "Documents"},
      {"download", "Downloads"},
      {"desktop", "Desktop"},
      {"picture", "Pictures"},
      {"video", "Movies"},
      {"audio", "Music"},
      {"public", "Public"},
      {"font", "Library/Fonts"},
      {"app_config", "Library/Application Support"},
      {"app_data", "Library/Application Support"},
      {"app_local_data", "Library/Application Support"},
      {"app_cache", "Library/Caches"},
      {"app_log", "Library/Logs"},
  };
  if (name == "temp") return std::string("/tmp");
  if (name == "executable" || name == "resource") {
    if (context.executable_dir.empty())
      return fail(Error::Kind::NotFound, "the executable's folder is unknown");
    return context.executable_dir;
  }
  auto it = kUnderHome.find(name);
  if (it == kUnderHome.end()) {
    if (name == "runtime" || name == "template")
      return fail(Error::Kind::Unsupported, fmt::format("no {} folder on this platform", name));
    return fail(Error::Kind::InvalidInput, fmt::format("unknown directory `{}`", name));
  }
  if (!context.home || context.home->empty() || !is_absolute(*context.home))
    return fail(Error::Kind::NotFound, "the home folder is unknown");
  std::vector<std::string> parts = {*context.home, std::string(it->second)};
  if (name.starts_with("app_")) parts.push_back(context.identifier);
  std::string out = join(parts);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace corvanta::bridge::paths
