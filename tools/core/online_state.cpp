/*
 * Decides whether a polled inverter counts as available and words its status, its values and the
 * group's sums, leaving the number formats to the library.
 */
#include "tools/core/online_state.h"

namespace quor_tool {

bool inverter_available(bool has_values, bool has_event, bool failure_reported, bool held_off) {
  return has_values && has_event && !failure_reported && !held_off;
}

std::string status_text(const InverterPoll& p) {
  if (!p.available) return "OFFLINE";
  // The event is read unchecked, so available may be set only for a poll that has one, which
  // inverter_available demands.
  std::string text = p.event->m_szEventType + " status " + p.event->m_szEvent;
  if (!p.event->m_szStoercode.empty()) text += " error code " + p.event->m_szStoercode;
  return text;
}

Row online_value_texts(const qid::OnlineDetailRow& row) {
  Row out;
  for (const qid::RowColumn<qid::OnlineDetailRow>& c : qid::driver_core::OnlineRowColumns()) {
    // A column without an accessor has nothing to read from the row.
    if (c.value == nullptr || c.form == qid::ColumnForm::Time) continue;
    out.emplace(c.key, qid::driver_core::FormatColumnValue(c.form, c.value(row)));
  }
  return out;
}

std::string online_group_text(const qid::OnlineSummaryRow& sum) {
  using qid::ColumnForm;
  using qid::driver_core;
  return driver_core::FormatColumnValue(ColumnForm::Real, sum.power) + " W, day yield " +
         driver_core::FormatColumnValue(ColumnForm::Real, sum.day_yield) +
         " kWh, every inverter answered: " + (sum.complete ? "yes" : "no");
}

}  // namespace quor_tool
