#include "page_operations.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace corvanta::gen {

namespace {

using nlohmann::json;

// How an argument type is held and read; a null C++ type means the form does not exist.
struct ArgumentType {
  const char* name;
  const char* required_type;
  const char* required_reader;
  const char* optional_type;
  const char* optional_reader;
  const char* doc;
};

constexpr ArgumentType kTypes[] = {
    {"string", "std::string", "string_arg", "std::optional<std::string>", "optional_string_arg",
     "string"},
    {"text", "std::string", "text_arg", "std::optional<std::string>", "optional_text_arg",
     "string"},
    {"strings", "std::vector<std::string>", "strings_arg", nullptr, nullptr, "[string]"},
    {"id", "std::uint32_t", "id_arg", "std::optional<std::uint32_t>", "optional_id_arg", "id"},
    {"pixels", "std::uint32_t", "pixels_arg", nullptr, nullptr, "pixels"},
    {"number", "double", "number_arg", nullptr, nullptr, "number"},
    {"position", "std::size_t", "position_arg", nullptr, nullptr, "position from 0"},
    {"int32", nullptr, nullptr, "std::optional<std::int32_t>", "optional_int32_arg",
     "32-bit integer"},
    {"bool", "bool", "bool_arg", "std::optional<bool>", "optional_bool_arg", "bool"},
    {"object", nullptr, nullptr, "nlohmann::json", "optional_object_arg", "object"},
    {"channel", "std::uint32_t", "channel_arg", "std::optional<std::uint32_t>",
     "optional_channel_arg", "channel"},
    {"bytes", "std::vector<std::uint8_t>", "bytes_arg", nullptr, nullptr, "[bytes]"},
    {"value", "nlohmann::json", "value_arg", "nlohmann::json", "value_arg", ""},
    {"headers", nullptr, nullptr, "std::optional<::corvanta::bridge::HeaderPairs>",
     "optional_headers_arg", "[[name, value]]"},
    {"uint", nullptr, nullptr, "std::optional<std::uint64_t>", "optional_uint64_arg",
     "unsigned integer"},
};

const ArgumentType& type_named(const std::string& name, const std::string& where) {
  for (const ArgumentType& type : kTypes)
    if (name == type.name) return type;
  die(fmt::format("{}: unknown argument type \"{}\"", where, name));
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool is_identifier(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// "name?: type = doc"
Argument read_argument(const std::string& text, const std::string& where) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) die(fmt::format("{}: argument \"{}\" has no type", where, text));
  Argument argument;
  argument.name = trim(text.substr(0, colon));
  if (argument.name.ends_with('?')) {
    argument.optional = true;
    argument.name.pop_back();
  }
  std::string rest = text.substr(colon + 1);
  if (const auto equals = rest.find('='); equals != std::string::npos) {
    argument.doc = trim(rest.substr(equals + 1));
    rest = rest.substr(0, equals);
  }
  argument.type = trim(rest);
  if (!is_identifier(argument.name))
    die(fmt::format("{}: bad argument name \"{}\"", where, argument.name));
  const ArgumentType& type = type_named(argument.type, where);
  if (!(argument.optional ? type.optional_type : type.required_type))
    die(fmt::format("{}: a {} argument must be {}", where, argument.type,
                    argument.optional ? "required" : "optional (\"name?\")"));
  return argument;
}

std::string camel(const std::string& snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::string struct_name(const OperationTable& table, const OperationRow& row) {
  return camel(table.plugin) + camel(row.command) + "Args";
}

std::string function_name(const OperationTable& table, const OperationRow& row) {
  return table.plugin + "_" + row.command;
}

std::string cpp_type(const Argument& argument) {
  const ArgumentType& type = type_named(argument.type, argument.name);
  return argument.optional ? type.optional_type : type.required_type;
}

std::string reader(const Argument& argument) {
  const ArgumentType& type = type_named(argument.type, argument.name);
  return argument.optional ? type.optional_reader : type.required_reader;
}

std::string quoted(const std::string& text) {
  return json(text).dump();
}

// The parameters of the function that does the work of `row`.
std::string parameters(const OperationTable& table, const OperationRow& row) {
  std::string out;
  if (!table.context.empty()) out += table.context + "& context, ";
  out += fmt::format("const ::corvanta::bridge::Invocation& call, const {}& args",
                     struct_name(table, row));
  if (row.later) out += ", ::corvanta::platform::BridgeReply reply";
  return out;
}

std::string register_signature(const OperationTable& table) {
  return fmt::format("void register_{}_operations(::corvanta::bridge::PageBridge& bridge{})",
                     table.plugin, table.context.empty() ? "" : ", " + table.context + "& context");
}

}  // namespace

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "corvanta_gen_permissions: %s\n", message.c_str());
  std::exit(1);
}

OperationTable read_operation_table(const json& file, const std::string& path,
                                    const std::vector<std::string>& commands) {
  OperationTable table;
  table.plugin = file.value("plugin", "");
  table.script = file.value("script", "");
  table.cpp_namespace = file.value("cpp_namespace", "corvanta::bridge");
  table.context = file.value("context", "");
  auto operations = file.find("operations");
  if (operations == file.end()) return table;
  if (!operations->is_object()) die(fmt::format("{}: \"operations\" must be an object", path));
  const std::set<std::string> declared(commands.begin(), commands.end());
  // Rows keep the order of the commands, so the generated lists read like the permission file.
  for (const std::string& command : commands) {
    auto it = operations->find(command);
    if (it == operations->end()) continue;
    const std::string where = fmt::format("{}: operation {}", path, command);
    if (!it->is_object()) die(where + ": must be an object");
    OperationRow row;
    row.command = command;
    row.key = fmt::format("plugin:{}|{}", table.plugin, command);
    row.custom = it->value("custom", false);
    row.later = it->value("reply", "now") == "later";
    row.answer = it->value("answer", "");
    if (row.answer.empty()) die(where + ": no \"answer\"");
    for (const json& error : it->value("errors", json::array())) {
      if (!error.is_string()) die(where + ": \"errors\" holds a non-string");
      row.errors.push_back(error.get<std::string>());
    }
    std::set<std::string> names;
    for (const json& text : it->value("args", json::array())) {
      if (!text.is_string()) die(where + ": \"args\" holds a non-string");
      Argument argument = read_argument(text.get<std::string>(), where);
      if (!names.insert(argument.name).second)
        die(fmt::format("{}: argument {} twice", where, argument.name));
      row.args.push_back(std::move(argument));
    }
    if (const std::string helper = it->value("helper", ""); !helper.empty()) {
      const auto open = helper.find('(');
      if (open == std::string::npos || !helper.ends_with(')'))
        die(fmt::format("{}: helper \"{}\" is not name(params)", where, helper));
      row.helper = helper.substr(0, open);
      if (table.script.empty()) die(where + ": a helper needs the file's \"script\"");
      const std::string list = helper.substr(open + 1, helper.size() - open - 2);
      for (std::size_t start = 0; start < list.size();) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        row.params.push_back(trim(list.substr(start, comma - start)));
        start = comma + 1;
      }
      // A plain helper passes its parameters as the arguments of the same names.
      if (!row.custom)
        for (const std::string& param : row.params)
          if (!names.contains(param))
            die(fmt::format("{}: helper parameter {} is not an argument", where, param));
    }
    table.rows.push_back(std::move(row));
  }
  for (const auto& [command, row] : operations->items())
    if (!declared.contains(command))
      die(fmt::format("{}: operation {} is not among the commands", path, command));
  return table;
}

std::string operations_header(const std::vector<OperationTable>& tables) {
  std::string out =
      "// Generated by corvanta_gen_permissions from the operation tables in\n"
      "// src/bridge/permissions/. Do not edit.\n"
      "#pragma once\n\n"
      "#include <array>\n#include <cstdint>\n#include <nlohmann/json.hpp>\n#include <optional>\n"
      "#include <string>\n#include <string_view>\n#include <vector>\n\n"
      "#include \"base/error.h\"\n#include \"bridge/arguments.h\"\n"
      "#include \"bridge/page_bridge.h\"\n";
  for (const OperationTable& table : tables) {
    if (table.rows.empty()) continue;
    out += fmt::format("\nnamespace {} {{\n\n", table.cpp_namespace);
    if (!table.context.empty()) out += fmt::format("class {};\n\n", table.context);
    for (const OperationRow& row : table.rows) {
      out += fmt::format("// {}\nstruct {} {{\n", row.key, struct_name(table, row));
      for (const Argument& argument : row.args)
        out += fmt::format("  {} {}{{}};\n", cpp_type(argument), argument.name);
      out += fmt::format("  static constexpr std::array<std::string_view, {}> kFields{{",
                         row.args.size());
      for (std::size_t i = 0; i < row.args.size(); ++i)
        out += fmt::format("{}{}", i ? ", " : "", quoted(row.args[i].name));
      out += "};\n";
      out += fmt::format(
          "  // The arguments of a request, each read by its reader in this order.\n"
          "  static ::corvanta::Result<{}> read(const nlohmann::json& args);\n}};\n",
          struct_name(table, row));
      out +=
          fmt::format("{} {}({});\n\n", row.later ? "void" : "::corvanta::Result<nlohmann::json>",
                      function_name(table, row), parameters(table, row));
    }
    out += fmt::format("// Registers every operation of the namespace \"{}\".\n{};\n\n",
                       table.plugin, register_signature(table));
    out += fmt::format("}}  // namespace {}\n", table.cpp_namespace);
  }
  return out;
}

std::string operations_source(const std::vector<OperationTable>& tables,
                              const std::string& header) {
  std::string out = fmt::format(
      "// Generated by corvanta_gen_permissions. Do not edit.\n#include \"{}\"\n\n"
      "#include \"base/try.h\"\n",
      header);
  for (const OperationTable& table : tables) {
    if (table.rows.empty()) continue;
    out += fmt::format("\nnamespace {} {{\n\n", table.cpp_namespace);
    for (const OperationRow& row : table.rows) {
      const std::string name = struct_name(table, row);
      out += fmt::format(
          "::corvanta::Result<{0}> {0}::read([[maybe_unused]] const nlohmann::json& args) {{\n"
          "  {0} out;\n",
          name);
      for (const Argument& argument : row.args)
        out += fmt::format("  out.{} = TRY(::corvanta::bridge::{}(args, {}));\n", argument.name,
                           reader(argument), quoted(argument.name));
      out += "  return out;\n}\n\n";
    }
    out += register_signature(table) + " {\n";
    const std::string capture = table.context.empty() ? "" : "&context";
    const std::string first = table.context.empty() ? "" : "context, ";
    for (const OperationRow& row : table.rows) {
      const std::string name = struct_name(table, row);
      if (row.later) {
        out += fmt::format(
            "  bridge.set_operation({0}, ::corvanta::bridge::Operation([{1}](\n"
            "      const ::corvanta::bridge::Invocation& call, ::corvanta::platform::BridgeReply "
            "reply) {{\n"
            "    auto args = {2}::read(call.args);\n"
            "    if (!args) return reply(std::unexpected(std::move(args).error()));\n"
            "    {3}({4}call, *args, std::move(reply));\n"
            "  }}));\n",
            quoted(row.key), capture, name, function_name(table, row), first);
      } else {
        out += fmt::format(
            "  bridge.set_operation({0}, ::corvanta::bridge::ImmediateOperation([{1}](\n"
            "      const ::corvanta::bridge::Invocation& call) -> "
            "::corvanta::Result<nlohmann::json> {{\n"
            "    return {3}({4}call, TRY({2}::read(call.args)));\n"
            "  }}));\n",
            quoted(row.key), capture, name, function_name(table, row), first);
      }
    }
    out += "}\n\n";
    out += fmt::format("}}  // namespace {}\n", table.cpp_namespace);
  }
  return out;
}

std::string page_script(const std::string& script, const std::vector<OperationTable>& tables,
                        const std::string& where) {
  static constexpr std::string_view kBegin = "// Generated from src/bridge/permissions:\n";
  static constexpr std::string_view kEnd = "// End of the generated helpers.\n";
  const auto begin = script.find(kBegin);
  const auto end = begin == std::string::npos ? begin : script.find(kEnd, begin);
  if (end == std::string::npos)
    die(fmt::format("{}: needs the lines \"{}\" and \"{}\"", where,
                    kBegin.substr(0, kBegin.size() - 1), kEnd.substr(0, kEnd.size() - 1)));
  const auto line = script.rfind('\n', begin);
  const std::string indent = script.substr(line + 1, begin - line - 1);
  // {"core.path": {"normalize": ["plugin:path|normalize", ["path"]], ...}, ...}
  std::map<std::string, json> objects;
  for (const OperationTable& table : tables)
    for (const OperationRow& row : table.rows) {
      if (row.helper.empty() || row.custom) continue;
      json& object = objects[table.script];
      if (object.contains(row.helper))
        die(fmt::format("helper {}.{} defined twice", table.script, row.helper));
      object[row.helper] = json::array({row.key, row.params});
    }
  std::string text = indent + "const PLAIN_CALLS = {\n";
  for (const auto& [name, object] : objects) {
    text += fmt::format("{}  {}: {{\n", indent, quoted(name));
    for (const auto& [helper, call] : object.items())
      text += fmt::format("{}    {}: {},\n", indent, helper, call.dump());
    text += indent + "  },\n";
  }
  text += indent + "};\n" + indent;
  std::string out = script;
  out.replace(begin + kBegin.size(), end - begin - kBegin.size(), text);
  return out;
}

namespace {

std::string markdown_cell(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string reference_table(const OperationTable& table) {
  std::string out = "| key | helper | arguments | answer | errors |\n|---|---|---|---|---|\n";
  std::string prefix = table.script;
  if (prefix.starts_with("core.")) prefix = prefix.substr(5);
  for (const OperationRow& row : table.rows) {
    std::string helper;
    if (!row.helper.empty()) {
      helper = fmt::format("`{}.{}(", prefix, row.helper);
      for (std::size_t i = 0; i < row.params.size(); ++i) helper += (i ? ", " : "") + row.params[i];
      helper += ")`";
    }
    std::string args;
    for (const Argument& argument : row.args) {
      const std::string shape =
          argument.doc.empty() ? type_named(argument.type, argument.name).doc : argument.doc;
      args += fmt::format("{}\"{}\"{}{}", args.empty() ? "" : ", ", argument.name,
                          argument.optional ? "?" : "", shape.empty() ? "" : ": " + shape);
    }
    std::string errors;
    // An entry starting with "see " points elsewhere; every other one is the text itself.
    for (const std::string& error : row.errors)
      errors += (errors.empty() ? "" : "; ") +
                (error.starts_with("see ") ? error : fmt::format("\"{}\"", error));
    out += fmt::format("| `{}` | {} | {} | {} | {} |\n", markdown_cell(row.key), helper,
                       args.empty() ? "" : markdown_cell("`{" + args + "}`"),
                       markdown_cell(row.answer), markdown_cell(errors));
  }
  return out;
}

}  // namespace

std::string page_reference(const std::string& text, const std::vector<OperationTable>& tables,
                           const std::string& where) {
  static constexpr std::string_view kEnd = "<!-- end of generated table -->";
  std::string out = text;
  for (const OperationTable& table : tables) {
    if (table.rows.empty()) continue;
    const std::string begin =
        fmt::format("<!-- generated table: {} (src/bridge/permissions) -->\n", table.plugin);
    const auto start = out.find(begin);
    if (start == std::string::npos)
      die(fmt::format("{}: no marker \"{}\"", where, begin.substr(0, begin.size() - 1)));
    const auto end = out.find(kEnd, start);
    if (end == std::string::npos)
      die(fmt::format("{}: table {} has no end marker", where, table.plugin));
    out.replace(start + begin.size(), end - start - begin.size(), reference_table(table));
  }
  return out;
}

}  // namespace corvanta::gen
