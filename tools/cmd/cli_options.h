#ifndef QUOR_TOOLS_CMD_CLI_OPTIONS_H_
#define QUOR_TOOLS_CMD_CLI_OPTIONS_H_

// Options of a subcommand: --name VALUE, --name=VALUE, --help.

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quor_tool {

struct OptionInfo {
  std::string name;        // without the leading dashes
  std::string value_name;  // empty for a flag without value
  std::string help;
};

struct ParsedOptions {
  std::map<std::string, std::string> values;
  bool help = false;
  std::optional<std::string> error;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  std::string get(const std::string& name, const std::string& fallback = {}) const;
};

// Parses args (the words after the subcommand). Unknown, repeated or valueless options and
// positional words are errors.
ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::vector<OptionInfo>& options);

void print_usage(std::ostream& out, const std::string& synopsis, const std::string& description,
                 const std::vector<OptionInfo>& options);

// A whole number within [min, max].
std::optional<long> parse_count(const std::string& s, long min, long max);

// The longest wait on an inverter that --timeout takes.
inline constexpr long kMaxTimeout = 3600;

// The whole seconds 1..max of option `name` into `out` when it is given; false, with the reason
// printed, when it is given but not such a number.
bool read_seconds(const ParsedOptions& o, const std::string& name, long max,
                  std::optional<int>& out, std::ostream& err);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CMD_CLI_OPTIONS_H_
