// Build-time generator of the page bridge's permission table and of everything else the
// operation tables decide. Reads the services' permission lists and the capabilities (JSON data
// files under src/bridge/permissions/), resolves every permission set the capabilities name into
// operation keys and writes a C++ source defining `corvanta::bridge::builtin_grant_spec()`; with
// --script, it fills in the page script's table of plain helpers, with --reference the tables of
// docs/page-api.md (both in the source tree, between their markers, when they changed). With
// --operations it writes instead the typed arguments, function declarations and registration of the
// operation tables it is given (page_operations.h).
//
// Usage: corvanta_gen_permissions <output.cpp> --capability <file>... --service <file>...
//            [--script <bridge.js>] [--reference <page-api.md>]
//        corvanta_gen_permissions --operations <include> <out.h> <out.cpp> --service <file>...
//
// A service file: {"service": "core:window", "plugin": "window", "commands": [...],
//                  "sets": {"default": ["allow-title", "core:app:default", ...]}}
// Every command `c` gives two permissions, "allow-c" and "deny-c" (with "_" written "-"), for the
// key "plugin:<plugin>|c". A set lists permissions of its own service by short name or of any
// service as "<service>:<permission>".
// A capability file: {"identifier": ..., "windows": [...], "webviews": [...], "local": true,
//                     "remote": [...], "permissions": [...]}.
// Any unknown reference, duplicate, cycle or malformed entry fails the build.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "page_operations.h"
#include "write_output.h"

namespace {

using nlohmann::json;

struct Permission {
  std::vector<std::string> allow;  // operation keys
  std::vector<std::string> deny;
  std::vector<std::string> includes;  // fully qualified permission names
};

struct Grant {
  bool local = true;
  std::vector<std::string> remote;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool operator<(const Grant& other) const {
    return std::tie(local, remote, windows, webviews) <
           std::tie(other.local, other.remote, other.windows, other.webviews);
  }
};

using corvanta::gen::die;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(fmt::format("cannot read {}", path));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

json read_json(const std::string& path) {
  std::string text = read_text(path);
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) die(fmt::format("{}: not a JSON object", path));
  return value;
}

std::vector<std::string> strings(const json& object, const char* field, const std::string& where,
                                 bool required) {
  auto it = object.find(field);
  if (it == object.end()) {
    if (required) die(fmt::format("{}: missing \"{}\"", where, field));
    return {};
  }
  if (!it->is_array()) die(fmt::format("{}: \"{}\" must be an array", where, field));
  std::vector<std::string> out;
  for (const json& item : *it) {
    if (!item.is_string() || item.get<std::string>().empty())
      die(fmt::format("{}: \"{}\" holds a non-string or empty entry", where, field));
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_command_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string dashed(std::string name) {
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

class Resolver {
 public:
  void add_service(const std::string& path) {
    const json file = read_json(path);
    const std::string service = file.value("service", "");
    if (service.empty()) die(fmt::format("{}: missing \"service\"", path));
    if (!m_services.insert(service).second) die(fmt::format("service {} defined twice", service));
    const std::string plugin = file.value("plugin", "");
    const auto commands = strings(file, "commands", path, true);
    if (!commands.empty() && plugin.empty())
      die(fmt::format("{}: commands need a \"plugin\" name", path));
    std::set<std::string> seen;
    for (const std::string& command : commands) {
      if (!is_command_name(command)) die(fmt::format("{}: bad command name \"{}\"", path, command));
      if (!seen.insert(command).second) die(fmt::format("{}: command {} twice", path, command));
      const std::string key = fmt::format("plugin:{}|{}", plugin, command);
      define(service, "allow-" + dashed(command), Permission{.allow = {key}});
      define(service, "deny-" + dashed(command), Permission{.deny = {key}});
    }
    auto sets = file.find("sets");
    if (sets == file.end()) return;
    if (!sets->is_object()) die(fmt::format("{}: \"sets\" must be an object", path));
    for (const auto& [name, members] : sets->items()) {
      Permission set;
      for (const std::string& member : strings(*sets, name.c_str(), path, true))
        set.includes.push_back(member.find(':') == std::string::npos ? service + ":" + member
                                                                     : member);
      define(service, name, std::move(set));
    }
  }

  // The allowed and denied keys of a fully qualified permission name.
  void resolve(const std::string& name, std::set<std::string>& allow, std::set<std::string>& deny,
               std::vector<std::string>& stack) const {
    auto it = m_permissions.find(name);
    if (it == m_permissions.end()) die(fmt::format("unknown permission {}", name));
    for (const std::string& open : stack)
      if (open == name) die(fmt::format("permission {} includes itself", name));
    stack.push_back(name);
    allow.insert(it->second.allow.begin(), it->second.allow.end());
    deny.insert(it->second.deny.begin(), it->second.deny.end());
    for (const std::string& member : it->second.includes) resolve(member, allow, deny, stack);
    stack.pop_back();
  }

 private:
  void define(const std::string& service, const std::string& name, Permission permission) {
    const std::string full = service + ":" + name;
    if (!m_permissions.emplace(full, std::move(permission)).second)
      die(fmt::format("permission {} defined twice", full));
  }

  std::set<std::string> m_services;
  std::map<std::string, Permission> m_permissions;
};

// A C++ string literal; octal escapes always take three digits.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f || c == '?') {
      out += fmt::format("\\{:03o}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class Writer {
 public:
  // The name of a static array holding `items`, shared between grants with the same list.
  std::string list(const std::vector<std::string>& items) {
    if (items.empty()) return "{}";
    auto [it, inserted] = m_lists.emplace(items, fmt::format("kList{}", m_lists.size()));
    if (inserted) {
      m_out += fmt::format("constexpr std::string_view {}[] = {{", it->second);
      for (std::size_t i = 0; i < items.size(); ++i)
        m_out += fmt::format("{}{}", i ? ", " : "", literal(items[i]));
      m_out += "};\n";
    }
    return it->second;
  }
  std::string& out() { return m_out; }

 private:
  std::map<std::vector<std::string>, std::string> m_lists;
  std::string m_out;
};

// The operation tables of the service files.
std::vector<corvanta::gen::OperationTable> operation_tables(const std::vector<std::string>& files) {
  std::vector<corvanta::gen::OperationTable> tables;
  for (const auto& path : files) {
    const json file = read_json(path);
    tables.push_back(
        corvanta::gen::read_operation_table(file, path, strings(file, "commands", path, true)));
  }
  return tables;
}

void write(const std::string& output, const std::string& text) {
  if (auto failure = corvanta::gen::write_output(output, text)) die(*failure);
}

// Rewrites the generated part of a source file (the page script, the reference) only when a
// table changed, so an unchanged build touches nothing in the source tree.
void rewrite(const std::string& path, const std::vector<corvanta::gen::OperationTable>& tables,
             std::string (*update)(const std::string&,
                                   const std::vector<corvanta::gen::OperationTable>&,
                                   const std::string&)) {
  const std::string text = read_text(path);
  const std::string updated = update(text, tables, path);
  if (updated != text) write(path, updated);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    die("usage: corvanta_gen_permissions <output.cpp> --capability <file>... --service <file>... "
        "[--script <bridge.js>] [--reference <page-api.md>]\n"
        "       corvanta_gen_permissions --operations <include> <out.h> <out.cpp> --service "
        "<file>...");
  std::vector<std::string> capability_files, service_files, script_files, reference_files,
      operation_outputs;
  std::vector<std::string>* current = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--capability") {
      current = &capability_files;
    } else if (arg == "--service") {
      current = &service_files;
    } else if (arg == "--script") {
      current = &script_files;
    } else if (arg == "--reference") {
      current = &reference_files;
    } else if (arg == "--operations") {
      current = &operation_outputs;
    } else if (current) {
      current->push_back(arg);
    } else if (i != 1) {  // the first is the grant table's output

      die(fmt::format("unexpected argument {}", arg));
    }
  }
  if (!operation_outputs.empty()) {
    if (operation_outputs.size() != 3) die("--operations takes <include> <out.h> <out.cpp>");
    const auto tables = operation_tables(service_files);
    write(operation_outputs[1], corvanta::gen::operations_header(tables));
    write(operation_outputs[2], corvanta::gen::operations_source(tables, operation_outputs[0]));
    return 0;
  }
  const std::string output = argv[1];
  if (capability_files.empty()) die("no capability given");
  if (script_files.size() > 1) die("--script takes one file");
  if (reference_files.size() > 1) die("--reference takes one file");

  Resolver resolver;
  for (const auto& file : service_files) resolver.add_service(file);

  std::map<std::string, std::set<Grant>> grants;
  std::set<std::string> denied;
  std::set<std::string> identifiers;
  for (const auto& path : capability_files) {
    const json capability = read_json(path);
    const std::string identifier = capability.value("identifier", "");
    if (identifier.empty()) die(fmt::format("{}: missing \"identifier\"", path));
    if (!identifiers.insert(identifier).second)
      die(fmt::format("capability {} defined twice", identifier));
    Grant grant{
        .local = capability.value("local", false),
        .remote = strings(capability, "remote", path, false),
        .windows = strings(capability, "windows", path, false),
        .webviews = strings(capability, "webviews", path, false),
    };
    if (grant.windows.empty() && grant.webviews.empty())
      die(fmt::format("{}: a capability needs a window or web-view pattern", path));
    if (grant.local == !grant.remote.empty())
      die(fmt::format("{}: a capability is either local or has remote address patterns", path));
    std::set<std::string> allow;
    for (const std::string& name : strings(capability, "permissions", path, true)) {
      std::vector<std::string> stack;
      resolver.resolve(name, allow, denied, stack);
    }
    for (const std::string& key : allow) grants[key].insert(grant);
  }

  // A granted key answers through its row's function, so every granted key needs a row.
  const auto tables = operation_tables(service_files);
  std::set<std::string> answered;
  for (const auto& table : tables)
    for (const auto& row : table.rows) answered.insert(row.key);
  for (const auto& [key, key_grants] : grants)
    if (!answered.contains(key)) die(fmt::format("{} is granted but has no operation", key));

  Writer writer;
  writer.out() =
      "// Generated by corvanta_gen_permissions from src/bridge/permissions/. Do not edit.\n"
      "#include \"bridge/grant_table.h\"\n\n"
      "namespace corvanta::bridge {\n\nnamespace {\n\n";
  std::string rows;
  std::size_t count = 0;
  for (const auto& [key, key_grants] : grants) {
    for (const Grant& grant : key_grants) {
      rows += fmt::format("    {{{}, {}, {}, {}, {}}},\n", literal(key),
                          grant.local ? "true" : "false", writer.list(grant.remote),
                          writer.list(grant.windows), writer.list(grant.webviews));
      ++count;
    }
  }
  std::vector<std::string> denied_list(denied.begin(), denied.end());
  const std::string denied_name = writer.list(denied_list);
  std::string& out = writer.out();
  if (count == 0) die("the capabilities grant nothing");
  out += fmt::format("\nconstexpr GrantSpec kGrants[] = {{\n{}}};\n\n", rows);
  out += "}  // namespace\n\n";
  out += "const GrantTableSpec& builtin_grant_spec() noexcept {\n";
  out += fmt::format("  static const GrantTableSpec definition{{kGrants, {}}};\n",
                     denied_list.empty() ? "{}" : denied_name);
  out += "  return definition;\n}\n\n}  // namespace corvanta::bridge\n";

  // The sources first: they are also inputs of this step, so the output must be newer.
  if (!reference_files.empty()) rewrite(reference_files[0], tables, corvanta::gen::page_reference);
  if (!script_files.empty()) rewrite(script_files[0], tables, corvanta::gen::page_script);
  write(output, out);
  return 0;
}
