/*
 * Turns a recorded error entry back into a failure kind and a plain sentence. describe_report
 * looks for the table row whose constants, and mark if it has one, fit the entry, then words it as
 * the row demands: with fixed text, from hints in the message, or from an HTTP status code. An
 * entry that fits no row keeps its own message.
 */
#include "error_list/report_sites.h"

#include <charconv>

namespace quor_inverter_driver {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
    s.remove_suffix(1);
  }
  return s;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only text is folded, so lower_part must already be in lower case or it can never match.
bool contains_ignoring_case(std::string_view text, std::string_view lower_part) {
  if (lower_part.size() > text.size()) return false;
  for (std::size_t at = 0; at + lower_part.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < lower_part.size() && ascii_lower(text[at + i]) == lower_part[i]) ++i;
    if (i == lower_part.size()) return true;
  }
  return false;
}

// The connect failure with its reason, when the message names one.
std::string connect_reason(std::string_view message) {
  if (contains_ignoring_case(message, "refused")) return "could not connect: connection refused";
  if (contains_ignoring_case(message, "timed out") || contains_ignoring_case(message, "timeout")) {
    return "could not connect: timed out";
  }
  if (contains_ignoring_case(message, "unreachable")) {
    return "could not connect: network unreachable";
  }
  return "could not connect";
}

// The message is "Fehler im HTTP-header: " and the received status line.
ReportDescription http_status(std::string_view message) {
  const std::size_t at = message.find("HTTP/");
  const std::string_view status = at == std::string_view::npos ? message : message.substr(at);
  int code = 0;
  const std::size_t blank = status.find(' ');
  if (blank != std::string_view::npos) {
    const std::string_view digits = status.substr(blank + 1, 3);
    // For "HTTP/1.1 404 Not Found" the blank is at 8 and the digits are 404. Without a leading
    // number code stays 0, which ends as RequestRefused.
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
  }
  const std::string http = " (HTTP " + std::to_string(code) + ")";
  if (code == 401 || code == 403)
    return {SiteKind::WrongCredentials, "wrong user or password" + http};
  if (code == 404) return {SiteKind::NoLogFile, "the web server has no log file" + http};
  return {SiteKind::RequestRefused,
          "the web server refused the request: " + std::string(trim_end(status))};
}

bool matches(const SiteEntry& e, std::string_view file, std::string_view fun, std::int32_t line,
             std::string_view message) {
  return e.site.line == line && file == e.site.file && fun == e.site.fun &&
         (e.mark == nullptr || contains(message, e.mark));
}

}  // namespace

ReportDescription describe_report(std::string_view file, std::string_view fun, std::int32_t line,
                                  std::string_view message) {
  for (const SiteEntry& e : report_sites()) {
    if (!matches(e, file, fun, line, message)) continue;
    switch (e.wording) {
      case Wording::kFixed:
        return {e.kind, e.plain};
      case Wording::kConnectReason:
        return {e.kind, connect_reason(message)};
      case Wording::kHttpStatus:
        // The row's kind is not used here: a 401 gives WrongCredentials although the row says
        // RequestRefused.
        return http_status(message);
      case Wording::kMessage:
        return {e.kind, std::string(trim_end(message))};
    }
  }
  return {SiteKind::Other, std::string(trim_end(message))};
}

}  // namespace quor_inverter_driver
