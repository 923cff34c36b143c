/*
 * Turns the words after a subcommand into a map from option name to text, prints the matching
 * help, and reads whole numbers out of the stored texts. parse_options and print_usage take the
 * same kind of OptionInfo list, so one table can decide both what is accepted and what is shown.
 * Parsing stops at the first error and keeps what was stored before it, so a caller has to look at
 * `error` before using the values.
 */
#include "tools/cmd/cli_options.h"

#include <algorithm>
#include <charconv>

namespace quor_tool {

std::string ParsedOptions::get(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::vector<OptionInfo>& options) {
  ParsedOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    if (a.rfind("--", 0) != 0 || a.size() == 2) {
      out.error = "unexpected argument '" + a + "'";
      return out;
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=' only: "--svg=a=b.svg" gives name "svg" and value "a=b.svg". "--svg="
    // counts as given, with an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto option = std::find_if(options.begin(), options.end(),
                               [&](const OptionInfo& s) { return s.name == name; });
    if (option == options.end()) {
      out.error = "unknown option --" + name;
      return out;
    }
    if (out.values.count(name)) {
      out.error = "option --" + name + " given twice";
      return out;
    }
    if (option->value_name.empty()) {
      if (value) {
        out.error = "option --" + name + " takes no value";
        return out;
      }
      out.values[name] = "1";
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.error = "option --" + name + " needs a value (" + option->value_name + ")";
        return out;
      }
      // The next word is taken whatever it looks like, so "--svg --help" names a file "--help" and
      // asks for no help.
      value = args[++i];
    }
    out.values[name] = *value;
  }
  return out;
}

void print_usage(std::ostream& out, const std::string& synopsis, const std::string& description,
                 const std::vector<OptionInfo>& options) {
  out << "usage: " << synopsis << "\n\n" << description << "\n";
  if (options.empty()) return;
  out << "\noptions:\n";
  std::size_t width = 0;
  auto label = [](const OptionInfo& s) {
    return "--" + s.name + (s.value_name.empty() ? "" : " " + s.value_name);
  };
  for (const OptionInfo& s : options) width = std::max(width, label(s).size());
  for (const OptionInfo& s : options) {
    std::string l = label(s);
    out << "  " << l << std::string(width - l.size() + 2, ' ') << s.help << "\n";
  }
  // --help is not in `options`, so it is padded by hand: with a longest label of 10, 10 - 6 + 2 =
  // 6 spaces. The test keeps the unsigned subtraction from wrapping.
  out << "  --help" << std::string(width > 6 ? width - 6 + 2 : 2, ' ') << "show this help\n";
}

std::optional<long> parse_count(const std::string& s, long min, long max) {
  long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that doesn't fit, so "30s" fails the end check;
  // overflow sets ec.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (v < min || v > max) return std::nullopt;
  return v;
}

bool read_seconds(const ParsedOptions& o, const std::string& name, long max,
                  std::optional<int>& out, std::ostream& err) {
  if (!o.has(name)) return true;
  const std::optional<long> v = parse_count(o.get(name), 1, max);
  if (!v) {
    err << "error: --" << name << " must be whole seconds 1.." << max << "\n";
    return false;
  }
  // `max` has to fit an int for this cast to keep the value.
  out = static_cast<int>(*v);
  return true;
}

}  // namespace quor_tool
