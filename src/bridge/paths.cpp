/*
 * Works on the text of paths alone: the arithmetic does not ask the file system whether something
 * exists or is a link. Both join and resolve first assemble one string and leave the cleaning to
 * normalize, which cuts it into components and rebuilds it; extname builds on basename. Folder
 * names go through a fixed table and the lookup function in the context, and the result is put
 * together with join.
 */
#include "bridge/paths.h"

#include <fmt/format.h>

#include <map>
#include <vector>

namespace corvanta::bridge::paths {

namespace {

// Returns views into `path`, so the caller's text must outlive them. Empty components vanish:
// "/a//b/" gives "a" and "b". That is why normalize notes the leading and trailing "/" before it
// splits.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // After the last component `start` is size + 1, which ends the loop. A path ending in "/" makes
  // one more pass with `start` equal to the size, and that pass adds nothing.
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
      // A ".." removes the component before it. With none left to remove it stays in a relative
      // path and is dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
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
  // Everything cancelled out, as in "a/../"; the trailing "/" is not kept then, since "./" would
  // be another spelling of the same folder.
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
  // A later part with a leading "/" does not start over, unlike in resolve: "a" and "/b" become
  // "a//b", then "a/b".
  return joined.empty() ? "." : normalize(joined);
}

std::string resolve(std::span<const std::string> parts, std::string_view cwd) {
  std::string path;
  // Prepends parts from the right and stops once the path is absolute, so what stands further left
  // is ignored: "/a", "/c", "d" builds "d", then "/c/d", and never reaches "/a".
  for (auto it = parts.rbegin(); it != parts.rend() && !is_absolute(path); ++it) {
    if (it->empty()) continue;
    path = path.empty() ? *it : *it + "/" + path;
  }
  if (!is_absolute(path)) path = path.empty() ? std::string(cwd) : std::string(cwd) + "/" + path;
  std::string out = normalize(path);
  // normalize keeps a trailing "/", so it is taken off here; the size test spares the root.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Cuts text without normalizing, so "a/../b" gives "a/..".
std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return absolute ? "/" : ".";
  std::string_view head = path.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  // The only "/" left is the first character, as in "/a" or "/" itself, so the parent is the root.
  if (head.empty()) return "/";
  return std::string(head);
}

std::string basename(std::string_view path, std::optional<std::string_view> ext) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "";
  const auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // `ext` is compared as plain text, with or without a dot: "notes.txt" without "txt" is "notes.".
  // The strict size test keeps the name from becoming empty: ".txt" without ".txt" stays ".txt".
  if (ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext))
    base.remove_suffix(ext->size());
  return std::string(base);
}

std::string extname(std::string_view path) {
  const std::string base = basename(path, std::nullopt);
  const auto dot = base.rfind('.');
  // ".." needs its own test because its last dot is at index 1, not 0. A name that ends in a dot
  // has the extension ".".
  if (dot == std::string::npos || dot == 0 || base == "..") return "";
  return base.substr(dot);
}

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

Result<std::string> resolve_directory(std::string_view name, const DirectoryContext& context) {
  using Folder = system::UserFolder;
  struct Known {
    Folder folder;
    bool per_app;  // the application's own folder below it, named by its identifier
  };
  static const std::map<std::string_view, Known, std::less<>> kKnown = {
      {"home", {Folder::Home, false}},         {"config", {Folder::Config, false}},
      {"data", {Folder::Data, false}},         {"local_data", {Folder::Data, false}},
      {"cache", {Folder::Cache, false}},       {"log", {Folder::Log, false}},
      {"runtime", {Folder::Runtime, false}},   {"temp", {Folder::Temp, false}},
      {"font", {Folder::Font, false}},         {"desktop", {Folder::Desktop, false}},
      {"document", {Folder::Document, false}}, {"download", {Folder::Download, false}},
      {"audio", {Folder::Music, false}},       {"picture", {Folder::Picture, false}},
      {"public", {Folder::Public, false}},     {"template", {Folder::Template, false}},
      {"video", {Folder::Video, false}},       {"app_config", {Folder::Config, true}},
      {"app_data", {Folder::Data, true}},      {"app_local_data", {Folder::Data, true}},
      {"app_cache", {Folder::Cache, true}},    {"app_log", {Folder::Log, true}},
  };
  // These two come from the context rather than from the user's folders, so they are settled
  // before the table; both mean the executable's folder.
  if (name == "executable" || name == "resource") {
    if (context.executable_dir.empty())
      return fail(Error::Kind::NotFound, "the executable's folder is unknown");
    return context.executable_dir;
  }
  auto it = kKnown.find(name);
  if (it == kKnown.end())
    return fail(Error::Kind::InvalidInput, fmt::format("unknown directory `{}`", name));
  auto folder = context.folder ? context.folder(it->second.folder) : std::nullopt;
  // A relative folder counts as unknown, so a successful answer does not depend on the current
  // folder.
  if (!folder || !is_absolute(folder->native())) {
    if (it->second.folder == Folder::Home)
      return fail(Error::Kind::NotFound, "the home folder is unknown");
    return fail(Error::Kind::NotFound, fmt::format("no {} folder for this user", name));
  }
  std::vector<std::string> parts = {folder->string()};
  // With the identifier "demo", "app_config" on top of "/home/u/.config" gives
  // "/home/u/.config/demo".
  if (it->second.per_app) parts.push_back(context.identifier);
  std::string out = join(parts);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace corvanta::bridge::paths
