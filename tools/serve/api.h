#ifndef QUOR_TOOLS_SERVE_API_H_
#define QUOR_TOOLS_SERVE_API_H_

// The typed JSON API under /api/v1/ (its documents are described in docs/api.md): numbers as
// numbers, flags as booleans, null for what is not known, every time as ISO 8601 with its UTC
// offset beside its Unix seconds, units in the field names, series as arrays of objects, and
// errors as {"error": TEXT, "parameter": NAME} with the status code.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/serve/history.h"
#include "tools/serve/state.h"

namespace quor_tool {

inline constexpr const char* kApiPrefix = "/api/v1/";

// A query's parameters in the order sent, repeated ones included.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct ApiAnswer {
  int status = 200;
  std::string body;  // a JSON document
};

// The answer to a GET of `path` (which starts with kApiPrefix) at unix time `now`; the snapshot is
// read from `state`, the history from `store`.
ApiAnswer api_answer(const std::string& path, const QueryParams& params, SharedState& state,
                     ServeStore& store, std::int64_t now);

// The documents themselves, for the routes and their tests.
std::string online_v1(const ServeSnapshot& s, std::int64_t now);
std::string errors_v1(const ServeSnapshot& s);
std::string days_v1(const LocalDay& from, const LocalDay& to, const std::vector<SerialDay>& days);
// The group's rows of a day, or one inverter's (`serial` set) with its inputs and phases.
std::string group_series_v1(const LocalDay& day, const std::vector<ChartPoint>& points);
std::string inverter_series_v1(const LocalDay& day, const InverterState& inverter,
                               const std::vector<Row>& rows);
// The last health check: its findings and each inverter's share of its usual yield per day.
std::string health_v1(const ServeSnapshot& s);
std::string error_v1(const std::string& text, const std::string& parameter = "");

// The name of an error kind in snake case ("could_not_connect"), as the API and tests show it.
const char* error_kind_name(qid::ErrorKind kind);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_SERVE_API_H_
