#ifndef QUOR_TOOLS_CORE_INVENTORY_H_
#define QUOR_TOOLS_CORE_INVENTORY_H_

// The inventory file: one inverter per line,
//   host web_port online_port bus_address user serial password_source
// whitespace-separated, then optional KEY=VALUE fields that describe the inverter (see
// kInventoryOptionalFields); '#' starts a comment; blank lines are ignored. password_source is
// env:VARNAME or file:PATH, so that no password ever has to appear on a command line.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_tool {

struct InventoryEntry {
  std::string host;
  std::uint16_t web_port = 0;
  std::uint16_t online_port = 0;
  std::uint8_t bus_address = 0;
  std::string user;
  std::string serial;
  std::string password_source;
  std::string password;  // filled by resolve_passwords
  int line = 0;          // line number in the inventory file, from 1

  // Optional key=value fields after password_source; unknown keys are refused.
  std::string name;              // name=  the inverter's name as the operator calls it
  std::string model;             // model=
  std::string sw_version;        // sw_version=
  std::optional<int> dc_inputs;  // dc_inputs=1..3  DC inputs the inverter has
  std::optional<int> ac_phases;  // ac_phases=1..3  grid phases it feeds
  std::optional<double> kwp;     // kwp=  the array's rated power in kWp, > 0
};

// Whether the inverter has DC input `input` (1..3) or feeds grid phase `phase` (1..3): what the
// inventory says, and every one when it says nothing.
bool has_dc_input(const InventoryEntry& e, int input);
bool has_ac_phase(const InventoryEntry& e, int phase);

// Where and why an inventory was refused. line 0 means the file as a whole.
struct InventoryError {
  std::string file;
  int line = 0;
  std::string field;  // the field's name, empty when no single field is to blame
  std::string message;

  // "FILE:LINE: field 'NAME': MESSAGE", leaving out what does not apply.
  std::string text() const;
};

struct Inventory {
  std::vector<InventoryEntry> entries;
  std::optional<InventoryError> error;  // set: entries must not be used
};

// The field names in file order, as error texts name them.
inline constexpr const char* kInventoryFields[] = {
    "host", "web_port", "online_port", "bus_address", "user", "serial", "password_source"};

// The optional fields' keys, in the order the documentation lists them.
inline constexpr const char* kInventoryOptionalFields[] = {"name",      "model",     "sw_version",
                                                           "dc_inputs", "ac_phases", "kwp"};

// A longer line is refused; no inventory field needs more.
inline constexpr std::size_t kMaxInventoryLineBytes = 4096;

// Parses the text of an inventory; file_name only labels errors. Stops at the first bad line.
// Fields are held to what the devices take: host 253 bytes, user 34, serial 13. The texts of the
// optional fields are UTF-8 of at most 64 bytes without control characters; each key at most once.
Inventory parse_inventory(std::string_view text, const std::string& file_name);

// Reads and parses the file at path, a regular file of at most 1 MiB.
Inventory read_inventory(const std::string& path);

// Looks up an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Fills every entry's password from its source: env:NAME from the environment, file:PATH from the
// first line of that file (a relative PATH is taken from the inventory file's folder). The file
// must be a regular file; only its first 256 bytes are read, and the first line must end within
// them. An unset or empty variable, an empty first line, and user and password together longer
// than the 35 bytes the inverters' request takes are refused. Returns the first failure, naming
// the entry's line and the field password_source.
std::optional<InventoryError> resolve_passwords(std::vector<InventoryEntry>& entries,
                                                const std::string& inventory_path,
                                                const EnvLookup& env);

// Parses a decimal port 1..65535.
std::optional<std::uint16_t> parse_port(std::string_view s);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_INVENTORY_H_
