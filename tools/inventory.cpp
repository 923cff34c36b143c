/*
 * Turns the text of an inverter list into checked entries and later fills in their passwords.
 * read_inventory loads a file and hands its text to parse_inventory, which takes it line by line,
 * splits each line into fields and checks them from left to right. The first bad line ends the
 * parse with an error and no entries. Parsing only checks the form of a password source;
 * resolve_passwords reads the variables and files themselves, so it runs afterwards on the parsed
 * entries.
 */
#include "tools/inventory.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace quor_tool {
namespace {

constexpr std::size_t kFieldCount = std::size(kInventoryFields);

// Counting '\r' as blank lets files with CRLF line ends parse like those with LF.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits a line into whitespace-separated fields; a field that starts with '#' begins a comment.
std::vector<std::string_view> split_fields(std::string_view line) {
  // The fields are views into the caller's text, which must outlive them.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    // The size test comes first because trailing blanks leave i at the end of the line. '#' counts
    // only at the start of a field, so "ab#c" stays whole.
    if (i >= line.size() || line[i] == '#') break;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Takes digits only, so "+80" and "-1" fail. The limit of five characters keeps value at 99999 or
// less, so it cannot overflow; leading zeros count towards it: "00080" gives 80, "000080" fails.
template <typename T>
std::optional<T> parse_decimal(std::string_view s, unsigned min, unsigned max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return static_cast<T>(value);
}

bool valid_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  // The <= gives a trailing dot one more pass: "1.2.3." reaches i == 6 with an empty part and is
  // refused.
  while (i <= s.size()) {
    std::size_t end = s.find('.', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(i, end - i);
    if (part.empty() || part.size() > 3 || !parse_decimal<unsigned>(part, 0, 255)) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// A host name (letters, digits, '-', '.', labels not empty) or a dotted IPv4 address.
bool valid_host(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  bool all_numeric = true;
  for (char c : s) {
    // std::isalnum and std::isdigit are undefined for negative values, which a plain char above
    // 127 can have.
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
    if (!std::isdigit(u) && c != '.') all_numeric = false;
  }
  if (all_numeric) return valid_ipv4(s);
  if (s.front() == '.' || s.front() == '-' || s.find("..") != std::string_view::npos) return false;
  return true;
}

bool valid_env_name(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Returns the reason for refusal, so nullopt means the source is well formed. Whether the variable
// or file exists is not looked at here.
std::optional<std::string> check_password_source(std::string_view s) {
  if (s.rfind("env:", 0) == 0) {
    if (!valid_env_name(s.substr(4))) return "env: needs a variable name (letters, digits, _)";
    return std::nullopt;
  }
  if (s.rfind("file:", 0) == 0) {
    if (s.size() == 5) return "file: needs a path";
    return std::nullopt;
  }
  return "must be env:VARNAME or file:PATH";
}

// Keeps the trailing slash so that a relative path can be appended directly; a path without a
// slash gives an empty string.
std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string InventoryError::text() const {
  std::string out = file;
  if (line > 0) out += ":" + std::to_string(line);
  out += ": ";
  if (!field.empty()) out += "field '" + field + "': ";
  out += message;
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  return parse_decimal<std::uint16_t>(s, 1, 65535);
}

Inventory parse_inventory(std::string_view text, const std::string& file_name) {
  Inventory inv;
  auto fail = [&](int line, std::string field, std::string message) {
    // Drops the entries already parsed, so a caller never gets part of a list beside an error.
    inv.entries.clear();
    inv.error = InventoryError{file_name, line, std::move(field), std::move(message)};
    return inv;
  };
  std::set<std::string, std::less<>> serials;
  int line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line.find('\0') != std::string_view::npos) return fail(line_no, "", "contains a NUL byte");
    std::vector<std::string_view> f = split_fields(line);
    if (f.empty()) continue;
    if (f.size() < kFieldCount) {
      // The count of fields present is the index of the first missing one, so kInventoryFields
      // must keep the order in which f[0] to f[6] are read below.
      return fail(line_no, kInventoryFields[f.size()],
                  "missing (a line needs 7 fields: host web_port online_port bus_address user "
                  "serial password_source)");
    }
    if (f.size() > kFieldCount) {
      return fail(line_no, "", "unexpected extra field '" + std::string(f[kFieldCount]) + "'");
    }
    InventoryEntry e;
    e.line = line_no;
    if (!valid_host(f[0])) {
      return fail(line_no, "host", "'" + std::string(f[0]) + "' is no host name or IPv4 address");
    }
    e.host = f[0];
    auto web = parse_port(f[1]);
    if (!web) return fail(line_no, "web_port", "'" + std::string(f[1]) + "' is no port 1..65535");
    auto online = parse_port(f[2]);
    if (!online) {
      return fail(line_no, "online_port", "'" + std::string(f[2]) + "' is no port 1..65535");
    }
    auto addr = parse_decimal<std::uint8_t>(f[3], 0, 255);
    if (!addr) {
      return fail(line_no, "bus_address", "'" + std::string(f[3]) + "' is no bus address 0..255");
    }
    e.web_port = *web;
    e.online_port = *online;
    e.bus_address = *addr;
    e.user = f[4];
    e.serial = f[5];
    // insert reports false in second when the serial is already in the set; the comparison is of
    // exact text, case included.
    if (!serials.insert(e.serial).second) {
      return fail(line_no, "serial", "'" + e.serial + "' appears twice");
    }
    if (auto why = check_password_source(f[6])) return fail(line_no, "password_source", *why);
    e.password_source = f[6];
    inv.entries.push_back(std::move(e));
  }
  // A file of only blank lines and comments ends here too.
  if (inv.entries.empty()) return fail(0, "", "lists no inverter");
  return inv;
}

Inventory read_inventory(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Inventory inv;
    inv.error = InventoryError{path, 0, "", std::string("cannot read: ") + std::strerror(errno)};
    return inv;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file does not set badbit on the input; it goes on to the parser, which reports that
  // it lists no inverter.
  if (in.bad()) {
    Inventory inv;
    inv.error = InventoryError{path, 0, "", "cannot read"};
    return inv;
  }
  return parse_inventory(text.str(), path);
}

// Stops at the first source that fails; entries before it keep the passwords already set. The
// sources must have passed check_password_source, since anything not starting with "env:" is cut
// as "file:" plus a non-empty path.
std::optional<InventoryError> resolve_passwords(std::vector<InventoryEntry>& entries,
                                                const std::string& inventory_path,
                                                const EnvLookup& env) {
  for (InventoryEntry& e : entries) {
    auto fail = [&](std::string message) {
      return InventoryError{inventory_path, e.line, "password_source", std::move(message)};
    };
    std::string_view source = e.password_source;
    if (source.rfind("env:", 0) == 0) {
      std::string name(source.substr(4));
      // An empty lookup function is treated as if no variable were set.
      const char* value = env ? env(name.c_str()) : nullptr;
      if (value == nullptr) return fail("environment variable " + name + " is not set");
      e.password = value;
      continue;
    }
    std::string path(source.substr(5));
    // Relative paths start at the inventory's folder, not the working directory: "file:pw" in
    // "conf/list" opens "conf/pw".
    if (path.front() != '/') path = folder_of(inventory_path) + path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path + ": " + std::strerror(errno));
    std::string first;
    // Only the first line counts, without its line end; an empty file gives an empty password, not
    // an error.
    std::getline(in, first);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    e.password = first;
  }
  return std::nullopt;
}

}  // namespace quor_tool
