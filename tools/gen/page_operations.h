#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The table of page operations: the "operations" object of a service's permission file, one row
// per key that the shell answers. From it the generator writes each operation's typed argument
// struct and reader, the declarations of the functions that do the work and the registration that
// joins them, the page script's table of plain helpers, and the tables of docs/page-api.md.
//
// A row: "<command>": {
//   "helper": "name(param, ...)",  the page helper; its params are argument names, passed as
//                                   {param: value} ("custom": true when bridge.js writes it by
//                                   hand)
//   "args": ["name: type", "name?: type", "name: type = how the reference shows it", ...],
//   "reply": "later",              the function answers through a reply of its own (optional)
//   "answer": "...", "errors": ["...", ...]  for the reference; an error entry is its exact text,
//                                   or starts with "see " when it points elsewhere
// }
// Types: string, text, strings, id, pixels, number, position, int32?, bool, object?, channel,
// bytes, value, headers?, uint? ("?" marks those that exist only as optional arguments).
namespace corvanta::gen {

struct Argument {
  std::string name;
  std::string type;
  bool optional = false;
  std::string doc;  // the reference's words for its shape; empty means the type's own
};

struct OperationRow {
  std::string command;
  std::string key;
  std::string helper;  // empty: none
  std::vector<std::string> params;
  bool custom = false;
  std::vector<Argument> args;
  bool later = false;
  std::string answer;
  std::vector<std::string> errors;
};

struct OperationTable {
  std::string plugin;
  std::string script;         // where the helpers live in window.corvanta, e.g. "core.path"
  std::string cpp_namespace;  // of the generated code and the functions
  std::string context;        // a class the functions and the registration receive, or empty
  std::vector<OperationRow> rows;
};

// The table of one service file; dies on a malformed row. `commands` are the file's commands.
OperationTable read_operation_table(const nlohmann::json& file, const std::string& path,
                                    const std::vector<std::string>& commands);

// The generated header and source for the tables of one library; `header` is how the source
// includes the header.
std::string operations_header(const std::vector<OperationTable>& tables);
std::string operations_source(const std::vector<OperationTable>& tables, const std::string& header);

// The page script with its table of plain helpers filled in between its markers.
std::string page_script(const std::string& script, const std::vector<OperationTable>& tables,
                        const std::string& where);

// The reference with every generated table replaced.
std::string page_reference(const std::string& text, const std::vector<OperationTable>& tables,
                           const std::string& where);

[[noreturn]] void die(const std::string& message);

}  // namespace corvanta::gen
