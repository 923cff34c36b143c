/*
 * Turns the text of an inventory file into checked entries and, in a separate step, fills in their
 * passwords. read_inventory loads the file through read_bounded and hands the text to
 * parse_inventory, which splits it into lines and fields and stops at the first fault, leaving an
 * InventoryError and no entries. resolve_passwords must run on entries that were parsed here,
 * because it relies on their password sources having passed check_password_source. Inventory and
 * password files share the bounded reader, each with its own size limit.
 */
#include "tools/core/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "tools/core/shown_text.h"

namespace quor_tool {
namespace {

// The optional fields start at this index. parse_inventory's literal indices f[0] to f[6] and its
// "7 fields" message do not follow the array and have to be changed with it.
constexpr std::size_t kFieldCount = std::size(kInventoryFields);

// An inventory is a few lines per inverter; more than this is no inventory.
constexpr std::size_t kMaxInventoryBytes = 1024 * 1024;
// A password file is read only this far: its first line must end within it.
constexpr std::size_t kMaxPasswordFileBytes = 256;
// The inverters' request carries "user:password" in at most 36 bytes (48 Base64 characters).
constexpr std::size_t kMaxCredentialBytes = 36;
// The devices report serial numbers of at most 13 characters.
constexpr std::size_t kMaxSerialBytes = 13;
constexpr std::size_t kMaxHostBytes = 253;  // a DNS name
constexpr std::size_t kShownFieldBytes = 64;
// Names, models and versions are shown in dashboards and sent to Home Assistant: short texts.
constexpr std::size_t kMaxDescriptionBytes = 64;
// Also the count that has_dc_input and has_ac_phase assume when the inventory gives none.
constexpr int kMaxInputs = 3;  // DC inputs and grid phases the inverters have at most
constexpr double kMaxKwp = 10000.0;

// Closes the descriptor it holds.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// Up to max_bytes of a regular file; `more` tells whether the file goes on, `error` why it
// cannot be read. It is opened without
// blocking and checked before a byte is read, so a FIFO or a device is refused, never waited on
// or read without end.
struct Bounded {
  std::string text;
  bool more = false;
  std::optional<std::string> error;
};
Bounded read_bounded(const std::string& path, std::size_t max_bytes) {
  Bounded out;
  Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  // fstat runs only on a descriptor that opened, so errno belongs to whichever call failed.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = std::string(kind_of(st.st_mode)) + ", not a regular file";
    return out;
  }
  // One byte beyond the limit tells a file that just fits from a longer one: with a limit of 256,
  // reading 257 bytes sets `more`, reading 256 does not.
  out.text.resize(max_bytes + 1);
  std::size_t got = 0;
  while (got < out.text.size()) {
    ssize_t n = read(fd.get(), out.text.data() + got, out.text.size() - got);
    // A signal interrupted the read before any data arrived; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // text still has its full buffer size here, padded with NUL bytes, so callers must look at
      // error first.
      out.error = std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.more = got > max_bytes;
  out.text.resize(std::min(got, max_bytes));
  return out;
}

// '\r' counts as blank, so the line ends of a CRLF file vanish in split_fields. '\n' is not listed
// because parse_inventory has already cut the text at it.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits a line into whitespace-separated fields; a field that starts with '#' begins a comment.
std::vector<std::string_view> split_fields(std::string_view line) {
  // The views point into the caller's text and must not outlive it.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    // '#' is tested only where a field starts, so "file:a#1" stays one whole field.
    if (i >= line.size() || line[i] == '#') break;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Accepts plain digits only, without sign or blanks. Five digits at most keep the value below
// 100000, so it cannot overflow; leading zeros count towards the five, so "00080" is 80 and
// "000080" is refused. max must fit T, since the cast does not check.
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
  if (s.empty() || s.size() > kMaxHostBytes) return false;
  bool all_numeric = true;
  for (char c : s) {
    // std::isalnum and std::isdigit are undefined for negative values, which a plain char above
    // 0x7F may have.
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') return false;
    if (!std::isdigit(u) && c != '.') all_numeric = false;
  }
  // Text of digits and dots alone has to be a full address, so "10.0.0" is refused instead of
  // passing as a host name.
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

// Returns the reason for a refusal, nullopt when the form is fine. Whether the variable is set or
// the file can be read shows only in resolve_passwords.
std::optional<std::string> check_password_source(std::string_view s) {
  if (s.rfind("env:", 0) == 0) {
    if (!valid_env_name(s.substr(4))) return "env: needs a variable name (letters, digits, _)";
    return std::nullopt;
  }
  if (s.rfind("file:", 0) == 0) {
    // 5 is the length of "file:". resolve_passwords calls front() on the path and needs it not to
    // be empty.
    if (s.size() == 5) return "file: needs a path";
    return std::nullopt;
  }
  return "must be env:VARNAME or file:PATH";
}

// A field's text in a message, escaped and cut short: it may hold anything.
std::string quoted(std::string_view field) {
  return "'" + printable(field, kShownFieldBytes) + "'";
}

// Reads one KEY=VALUE field into e; the reason when it is refused (naming the key as the field).
std::optional<InventoryError> read_optional_field(std::string_view f, InventoryEntry& e,
                                                  std::set<std::string, std::less<>>& seen) {
  auto refuse = [&](std::string field, std::string message) {
    // The file name stays empty; parse_inventory takes over only field and message and adds its
    // own label.
    return InventoryError{"", e.line, std::move(field), std::move(message)};
  };
  // The first '=' separates, so a value may contain more of them: "name=a=b" gives the name "a=b".
  std::size_t eq = f.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return refuse("", "unexpected extra field " + quoted(f) +
                          " (optional fields are KEY=VALUE: name, model, sw_version, dc_inputs, "
                          "ac_phases, kwp)");
  }
  std::string_view key = f.substr(0, eq);
  std::string_view value = f.substr(eq + 1);
  const auto* known =
      std::find(std::begin(kInventoryOptionalFields), std::end(kInventoryOptionalFields), key);
  if (known == std::end(kInventoryOptionalFields)) {
    return refuse(printable(key, kShownFieldBytes),
                  "unknown field (known: name, model, sw_version, dc_inputs, ac_phases, kwp)");
  }
  std::string name(key);
  if (!seen.insert(name).second) return refuse(name, "given twice");
  if (value.empty()) return refuse(name, "empty");
  if (key == "dc_inputs" || key == "ac_phases") {
    auto n = parse_decimal<unsigned>(value, 1, kMaxInputs);
    if (!n) return refuse(name, quoted(value) + " is no count 1..3");
    (key == "dc_inputs" ? e.dc_inputs : e.ac_phases) = static_cast<int>(*n);
    return std::nullopt;
  }
  if (key == "kwp") {
    double kwp = 0;
    // from_chars ignores the locale, so the decimal separator is always a point. The fixed format
    // takes no exponent: "1e3" stops at the 'e' and fails the test that the whole value was used.
    auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), kwp, std::chars_format::fixed);
    // !(kwp > 0) also refuses NaN, which kwp <= 0 would let through.
    if (ec != std::errc() || end != value.data() + value.size() || !(kwp > 0) || kwp > kMaxKwp) {
      return refuse(name, quoted(value) + " is no power in kWp above 0 and at most 10000");
    }
    e.kwp = kwp;
    return std::nullopt;
  }
  // Only name, model and sw_version get this far. The assignment below gives sw_version whatever
  // is not name or model, so a new key in kInventoryOptionalFields needs its own branch.
  if (value.size() > kMaxDescriptionBytes) {
    return refuse(name, "longer than " + std::to_string(kMaxDescriptionBytes) + " bytes");
  }
  if (!is_printable_text(value)) {
    return refuse(name, quoted(value) + " is no UTF-8 text without control characters");
  }
  (key == "name" ? e.name : key == "model" ? e.model : e.sw_version) = value;
  return std::nullopt;
}

// Keeps the trailing slash so that a file name can be appended: "conf/inv.txt" gives "conf/". A
// bare "inv.txt" gives an empty string, which leaves a relative path to the working directory.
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

// With dc_inputs=2, inputs 1 and 2 exist and 3 does not; numbers below 1 never do.
bool has_dc_input(const InventoryEntry& e, int input) {
  return input >= 1 && input <= e.dc_inputs.value_or(kMaxInputs);
}

bool has_ac_phase(const InventoryEntry& e, int phase) {
  return phase >= 1 && phase <= e.ac_phases.value_or(kMaxInputs);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  return parse_decimal<std::uint16_t>(s, 1, 65535);
}

Inventory parse_inventory(std::string_view text, const std::string& file_name) {
  Inventory inv;
  auto fail = [&](int line, std::string field, std::string message) {
    // Drops the entries of earlier good lines too, so a refused inventory is never used in part.
    inv.entries.clear();
    inv.error = InventoryError{file_name, line, std::move(field), std::move(message)};
    return inv;
  };
  // Editors on Windows start UTF-8 files with a byte order mark; it is no part of the first host.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  // Spans the whole file, unlike `seen` below, which starts anew on each line.
  std::set<std::string, std::less<>> serials;
  int line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After a last line without '\n' this is one past the size, which ends the loop.
    pos = end + 1;
    // Counted before blank and comment lines are skipped, so errors name the line an editor shows.
    ++line_no;
    if (line.size() > kMaxInventoryLineBytes) {
      return fail(line_no, "",
                  "line longer than " + std::to_string(kMaxInventoryLineBytes) + " bytes");
    }
    // A NUL in a file: path would end the name early when read_bounded passes it to open as a C
    // string.
    if (line.find('\0') != std::string_view::npos) return fail(line_no, "", "contains a NUL byte");
    std::vector<std::string_view> f = split_fields(line);
    if (f.empty()) continue;
    if (f.size() < kFieldCount) {
      // The number of fields present is the index of the first one missing: three fields give
      // kInventoryFields[3], "bus_address".
      return fail(line_no, kInventoryFields[f.size()],
                  "missing (a line needs 7 fields: host web_port online_port bus_address user "
                  "serial password_source)");
    }
    InventoryEntry e;
    e.line = line_no;
    if (!valid_host(f[0])) {
      return fail(line_no, "host", quoted(f[0]) + " is no host name or IPv4 address");
    }
    e.host = f[0];
    auto web = parse_port(f[1]);
    if (!web) return fail(line_no, "web_port", quoted(f[1]) + " is no port 1..65535");
    auto online = parse_port(f[2]);
    if (!online) {
      return fail(line_no, "online_port", quoted(f[2]) + " is no port 1..65535");
    }
    auto addr = parse_decimal<std::uint8_t>(f[3], 0, 255);
    if (!addr) {
      return fail(line_no, "bus_address", quoted(f[3]) + " is no bus address 0..255");
    }
    e.web_port = *web;
    e.online_port = *online;
    e.bus_address = *addr;
    // Of the 36 bytes, one goes to the colon and at least one to the password, which leaves 34 for
    // the user.
    if (f[4].size() > kMaxCredentialBytes - 2) {
      return fail(line_no, "user",
                  "longer than " + std::to_string(kMaxCredentialBytes - 2) +
                      " bytes (user and password together take at most " +
                      std::to_string(kMaxCredentialBytes - 1) + ")");
    }
    if (f[5].size() > kMaxSerialBytes) {
      return fail(line_no, "serial",
                  "longer than " + std::to_string(kMaxSerialBytes) +
                      " bytes (the devices report at most " + std::to_string(kMaxSerialBytes) +
                      " characters)");
    }
    e.user = f[4];
    e.serial = f[5];
    // Only the serial must be unique; lines may share a host and ports, for example with different
    // bus addresses.
    if (!serials.insert(e.serial).second) {
      return fail(line_no, "serial", quoted(e.serial) + " appears twice");
    }
    if (auto why = check_password_source(f[6])) return fail(line_no, "password_source", *why);
    e.password_source = f[6];
    std::set<std::string, std::less<>> seen;
    for (std::size_t k = kFieldCount; k < f.size(); ++k) {
      if (auto refused = read_optional_field(f[k], e, seen)) {
        return fail(line_no, std::move(refused->field), std::move(refused->message));
      }
    }
    inv.entries.push_back(std::move(e));
  }
  if (inv.entries.empty()) return fail(0, "", "lists no inverter");
  return inv;
}

Inventory read_inventory(const std::string& path) {
  Bounded file = read_bounded(path, kMaxInventoryBytes);
  // A file over the limit is refused as a whole; parsing the part that was read could silently
  // drop inverters or cut a line.
  if (file.error || file.more) {
    Inventory inv;
    inv.error = InventoryError{
        path, 0, "",
        file.error ? "cannot read: " + *file.error
                   : "larger than " + std::to_string(kMaxInventoryBytes / 1024) + " KiB"};
    return inv;
  }
  return parse_inventory(file.text, path);
}

// Stops at the first failure, and entries before it keep the passwords already filled in.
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
      // Calling an empty std::function would throw; without a lookup each variable counts as
      // unset.
      const char* value = env ? env(name.c_str()) : nullptr;
      if (value == nullptr) return fail("environment variable " + name + " is not set");
      e.password = value;
      if (e.password.empty()) return fail("environment variable " + name + " is empty");
    } else {
      // Anything but env: is taken as file:, which holds because the parser lets no other prefix
      // through.
      std::string path(source.substr(5));
      if (path.front() != '/') path = folder_of(inventory_path) + path;
      Bounded file = read_bounded(path, kMaxPasswordFileBytes);
      if (file.error) return fail("cannot read " + path + ": " + *file.error);
      std::size_t end = file.text.find('\n');
      // `more` alone is no fault: the file may go on after the first line. Without a '\n' in the
      // part read, the password would be cut short.
      if (end == std::string::npos && file.more) {
        return fail(path + ": first line longer than " + std::to_string(kMaxPasswordFileBytes) +
                    " bytes");
      }
      // Without a '\n' end is npos, and substr takes the whole text.
      e.password = file.text.substr(0, end);
      if (!e.password.empty() && e.password.back() == '\r') e.password.pop_back();
      if (e.password.empty()) return fail(path + ": the first line is empty");
    }
    // The 1 is the colon. A user of 10 bytes and a password of 25 make 36 and pass; a password of
    // 26 is refused.
    if (e.user.size() + 1 + e.password.size() > kMaxCredentialBytes) {
      return fail("user and password together are longer than " +
                  std::to_string(kMaxCredentialBytes - 1) +
                  " bytes, more than the inverter's request takes");
    }
  }
  return std::nullopt;
}

}  // namespace quor_tool
