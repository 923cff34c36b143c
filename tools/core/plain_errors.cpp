/*
 * Turns the library's error entries into lines for people, in two forms. The plain form classifies
 * each entry through DescribeError, drops consequences and internal entries, and names the
 * inverter by matching host and port against the group. The raw form keeps message, host and code
 * position, and counts repeats instead of dropping them. Both keep the order of first appearance
 * and pass text through printable before it is shown.
 */
#include "tools/core/plain_errors.h"

#include <algorithm>
#include <set>

#include "tools/core/shown_text.h"

namespace quor_tool {
namespace {

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The inverter an entry names by its host and port, among the group's web and online ports.
std::string label_for(const qid::ErrorDescription& d, const std::vector<InventoryEntry>& group) {
  if (!d.port) return printable(d.host);
  for (const InventoryEntry& e : group) {
    // Either port identifies the inverter, but the host text must match exactly; the first match
    // in group order wins.
    if (e.host == d.host && (e.web_port == *d.port || e.online_port == *d.port)) {
      return inverter_label(e.serial, e.host, *d.port);
    }
  }
  return printable(d.host) + ":" + std::to_string(*d.port);
}

// An answer refused by its status line: the missing HTTP header after it is a consequence.
bool refused_status(qid::ErrorKind kind) {
  return kind == qid::ErrorKind::WrongCredentials || kind == qid::ErrorKind::NoLogFile ||
         kind == qid::ErrorKind::RequestRefused;
}

// The library's own bookkeeping, a consequence of a problem named by another entry or a misuse
// of the library: nothing a person could act on, so only --verbose shows it.
bool internal(qid::ErrorKind kind) {
  using K = qid::ErrorKind;
  return kind == K::NotStarted || kind == K::AlreadyConnected || kind == K::NotConnected ||
         kind == K::NoDownloads || kind == K::InverterNotFound || kind == K::NoStartTime;
}

}  // namespace

bool only_wrong_credentials(const std::vector<qid::DriverError>& errors,
                            const std::vector<InventoryEntry>& group) {
  // The port belongs to the key because inverters can share a host: with web ports 80 and 81 on
  // one address, a refusal on 80 alone must not count for both.
  std::set<std::pair<std::string, std::uint16_t>> refused;
  for (const qid::DriverError& e : errors) {
    const qid::ErrorDescription d = qid::driver_core::DescribeError(e);
    if (d.kind == qid::ErrorKind::WrongCredentials && d.port) refused.insert({d.host, *d.port});
  }
  // all_of is true for an empty range, so an empty group needs its own test to give false.
  return !group.empty() && std::all_of(group.begin(), group.end(), [&](const InventoryEntry& e) {
    return refused.count({e.host, e.web_port}) > 0;
  });
}

std::string inverter_label(const std::string& serial, const std::string& host, std::uint16_t port) {
  return printable(serial) + " (" + printable(host) + ":" + std::to_string(port) + ")";
}

std::vector<std::string> plain_errors(const std::vector<qid::DriverError>& errors,
                                      const std::vector<InventoryEntry>& group) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  std::vector<qid::ErrorDescription> described;
  std::set<std::string> refused;  // host texts with a refused status line
  // This first pass must finish before any line is made, so that a refusal is known even when it
  // comes after the entry it explains.
  for (const qid::DriverError& e : errors) {
    described.push_back(qid::driver_core::DescribeError(e));
    if (refused_status(described.back().kind)) refused.insert(e.host);
  }
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const qid::DriverError& e = errors[i];
    const qid::ErrorDescription& d = described[i];
    std::string line;
    if (d.kind == qid::ErrorKind::Other) {
      // An unclassified entry keeps its full raw text, since there is no plain wording for it.
      line = printable(error_text(e));
    } else {
      if (d.kind == qid::ErrorKind::NoStatusLine && refused.count(e.host)) continue;
      if (internal(d.kind)) continue;
      const std::string plain = printable(d.plain);
      // Without a host there is no inverter to name, so the wording stands alone.
      line = e.host.empty() ? plain : label_for(d, group) + ": " + plain;
    }
    // Duplicates are judged by the finished line, so two different entries that read the same
    // appear once. The set takes its copy before the line is moved away.
    if (seen.insert(line).second) lines.push_back(std::move(line));
  }
  return lines;
}

std::string error_text(const qid::DriverError& e) {
  std::string out = trim_end(e.message);
  if (!e.host.empty()) out += " [" + e.host + "]";
  out += " (" + e.codefile + ":" + std::to_string(e.codezeile);
  if (!e.code_fun.empty()) out += ", " + e.code_fun;
  out += ")";
  return out;
}

std::vector<std::pair<qid::DriverError, int>> distinct_errors(
    const std::vector<qid::DriverError>& errors) {
  std::vector<std::pair<qid::DriverError, int>> out;
  for (const qid::DriverError& e : errors) {
    // All five fields must agree; the same message from another host or another code line is
    // counted separately.
    auto same = [&](const auto& p) {
      const qid::DriverError& d = p.first;
      return d.message == e.message && d.host == e.host && d.codefile == e.codefile &&
             d.codezeile == e.codezeile && d.code_fun == e.code_fun;
    };
    // A linear search keeps the order of first appearance without a second index; its cost grows
    // with the number of distinct errors.
    auto it = std::find_if(out.begin(), out.end(), same);
    if (it == out.end()) {
      out.push_back({e, 1});
    } else {
      ++it->second;
    }
  }
  return out;
}

void print_errors(std::ostream& out, const std::vector<qid::DriverError>& errors,
                  const std::string& prefix) {
  for (const auto& [e, n] : distinct_errors(errors)) {
    out << prefix << printable(error_text(e), kShownEntryBytes);
    if (n > 1) out << " (" << n << " times)";
    out << '\n';
  }
}

}  // namespace quor_tool
