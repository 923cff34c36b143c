#ifndef QUOR_TOOLS_CORE_PLAIN_ERRORS_H_
#define QUOR_TOOLS_CORE_PLAIN_ERRORS_H_

// The library's error entries as the tool shows them: as they are, and as plain lines that name
// the inverter and what went wrong.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/inventory.h"

namespace quor_tool {

namespace qid = quor_inverter_driver;

// "message [host] (file:line, function)", the message without its line end and trailing blanks.
std::string error_text(const qid::DriverError& e);

// The distinct errors in the order of their first appearance, each with how often it occurred
// (a download repeats its passes, and with them its reports).
std::vector<std::pair<qid::DriverError, int>> distinct_errors(
    const std::vector<qid::DriverError>& errors);

// One "error: ..." line per distinct error, "(N times)" added where it repeated; control and
// other non-printable bytes escaped, but never cut within a line the library could have read.
inline constexpr std::size_t kShownEntryBytes = 8192;
void print_errors(std::ostream& out, const std::vector<qid::DriverError>& errors,
                  const std::string& prefix = "error: ");

// "SERIAL (HOST:PORT)", the way the plain lines name an inverter.
std::string inverter_label(const std::string& serial, const std::string& host, std::uint16_t port);

// What a person needs to know from the library's entries: one line per problem and inverter,
// "SERIAL (HOST:PORT): what went wrong", from the report sites the tool knows; an entry from an
// unknown site is shown as it is. The inverter is found by the entry's host text among the
// group's web and online ports. Consequences of a problem already named are left out (a missing
// HTTP header after a refused status line), and so are the library's internal entries (a
// download without connections, a call before InitializeWinsock).
std::vector<std::string> plain_errors(const std::vector<qid::DriverError>& errors,
                                      const std::vector<InventoryEntry>& group);

// Every inverter of the group was refused for its user or password by its web server.
bool only_wrong_credentials(const std::vector<qid::DriverError>& errors,
                            const std::vector<InventoryEntry>& group);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_PLAIN_ERRORS_H_
