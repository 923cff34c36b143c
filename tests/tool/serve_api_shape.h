#ifndef QUOR_TESTS_TOOL_SERVE_API_SHAPE_H_
#define QUOR_TESTS_TOOL_SERVE_API_SHAPE_H_

// The JSON API's documented shapes, read from the field tables of docs/api.md, and a comparison
// of an answer with them: every field documented, every documented field there, every type as
// listed (`?` allows null; `time` is ISO 8601 with its UTC offset).

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quor_tool_test {

using Shape = std::map<std::string, std::string>;  // field path -> type

// Per heading ("GET /api/v1/online", "Errors") the table below it.
inline std::map<std::string, Shape> documented_shapes(const std::string& file) {
  std::ifstream in(file);
  std::map<std::string, Shape> out;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("### ", 0) == 0) {
      section = line.substr(4);
      section.erase(std::remove(section.begin(), section.end(), '`'), section.end());
    } else if (line.rfind("| `", 0) == 0 && !section.empty()) {
      const std::size_t end = line.find('`', 3);
      const std::size_t type_begin = line.find("| ", end) + 2;
      const std::string type = line.substr(type_begin, line.find(" |", type_begin) - type_begin);
      out[section][line.substr(3, end - 3)] = type;
    }
  }
  return out;
}

namespace shape_detail {

inline void walk(const nlohmann::json& v, const std::string& path,
                 std::map<std::string, std::vector<const nlohmann::json*>>& seen) {
  if (!path.empty()) seen[path].push_back(&v);
  if (v.is_object()) {
    for (const auto& [key, child] : v.items())
      walk(child, path.empty() ? key : path + "." + key, seen);
  } else if (v.is_array()) {
    for (const auto& child : v) walk(child, path + "[]", seen);
  }
}

inline bool has_type(const nlohmann::json& v, std::string type) {
  if (!type.empty() && type.back() == '?') {
    if (v.is_null()) return true;
    type.pop_back();
  }
  static const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  if (type == "string") return v.is_string();
  if (type == "time") return v.is_string() && std::regex_match(v.get<std::string>(), iso);
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  return false;
}

}  // namespace shape_detail

// What differs between `answer` and `shape`, one line each; empty when it matches.
inline std::vector<std::string> shape_errors(const nlohmann::json& answer, const Shape& shape) {
  std::vector<std::string> errors;
  if (shape.empty()) return {"no documented shape"};
  std::map<std::string, std::vector<const nlohmann::json*>> seen;
  shape_detail::walk(answer, "", seen);
  for (const auto& [path, values] : seen) {
    if (path.size() > 2 && path.compare(path.size() - 2, 2, "[]") == 0) continue;  // elements
    auto it = shape.find(path);
    if (it == shape.end()) {
      errors.push_back("undocumented: " + path);
      continue;
    }
    for (const nlohmann::json* v : values) {
      if (!shape_detail::has_type(*v, it->second)) {
        errors.push_back(path + " is " + v->dump() + ", documented as " + it->second);
      }
    }
  }
  for (const auto& [path, type] : shape) {
    // A field of array elements can only be there when its array has elements.
    const std::size_t dot = path.rfind('.');
    const std::string parent = dot == std::string::npos ? "" : path.substr(0, dot);
    const bool in_elements = parent.size() > 2 && parent.compare(parent.size() - 2, 2, "[]") == 0;
    if (!seen.count(path) && (!in_elements || seen.count(parent))) {
      if (parent.empty() || seen.count(parent)) errors.push_back("missing: " + path);
    }
  }
  return errors;
}

}  // namespace quor_tool_test

#endif  // QUOR_TESTS_TOOL_SERVE_API_SHAPE_H_
