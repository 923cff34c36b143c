// Text dumps of the engine's state for developers. They only read; texts go out as stored.

#include "download/do_download.h"

#include <ostream>

#include "base/text_format.h"
#include "download/engine_fields.h"

namespace quor_inverter_driver {
namespace {

// Written instead of the password, whatever its length, so a dump never tells anything about it.
constexpr const char* kPasswordMask = "********";

}  // namespace

// Writes one block per inverter, in group order. The day sums belong to the whole group, so the
// same list is repeated in every block, and an empty group prints nothing, not even the sums.
void DoDownload::show_all_info(std::ostream& out) const {
  for (std::size_t p = 0; p < inverters.size(); ++p) {
    const WR_INFO& wr = inverters[p];
    // The current position, not wr.index, which keeps its value on removal: once the first of
    // three inverters is deleted, the second has index 1 but prints 0 here.
    out << "Index:             = " << format_int(static_cast<std::int64_t>(p)) << std::endl;
    out << "Wechselrichter Nr. = " << wr.identitynumber << std::endl;
    out << "Name               = " << wr.name << std::endl;
    out << "Host               = " << wr.host << std::endl;
    out << "HTTP-Port          = " << format_int(wr.http_port) << std::endl;
    out << "Online-Port        = " << format_int(wr.online_port) << std::endl;
    out << "Adresse            = " << format_int(wr.addr) << std::endl;
    out << "User               = " << wr.user << std::endl;
    out << "Passwort           = " << kPasswordMask << std::endl;
    out << "Downloadfile       = " << wr.downloadfile << std::endl;
    out << "Interne Zeit       = " << format_int(wr.internal_time) << std::endl;
    out << "Systemzeit         = " << format_dump_time(wr.system_time) << std::endl << std::endl;
    out << "Originaldaten:" << std::endl;
    show_all_dta(out, wr.raw_data);
    out << std::endl << "Normierte Daten:" << std::endl;
    show_all_dta(out, wr.normalized_data);
    out << std::endl << "Summendaten:" << std::endl;
    show_sum_data(out);
  }
}

// One line per row, in list order; show_dta_line leaves the line end to its caller. An empty list
// writes nothing.
void DoDownload::show_all_dta(std::ostream& out, const DatalineList& v) {
  DatalineCursor rows(v);
  for (std::size_t i = 0; i < v.size(); ++i) {
    show_dta_line(out, rows.row(i));
    out << std::endl;
  }
}

// Walks the field table, so a new field marked kDumped appears here without a change. SerialNumber
// and AC_P lack that mark and are left out.
void DoDownload::show_dta_line(std::ostream& out, const DATALINE& dat) {
  // The opening brace serves as the first separator, so skipped fields leave no stray comma: ident
  // 1 and Zeit_orig 0 start the line as "{ident=(1), Zeit_orig=(0)".
  const char* separator = "{";
  for (const auto& f : EngineFields<DATALINE>::kAll) {
    if ((f.shows & kDumped) == 0) continue;
    out << separator << f.name << "=(";
    separator = ", ";
    // Only the member pointer matching the kind is set; the others are null and must not be
    // applied to dat.
    switch (f.kind) {
      case FieldKind::kTime:
        out << format_dump_time(dat.*f.time);
        break;
      case FieldKind::kWhole:
        out << format_int(dat.*f.whole);
        break;
      case FieldKind::kText:
        out << dat.*f.text;
        break;
      case FieldKind::kReal:
        out << format_real(dat.*f.real);
        break;
    }
    out << ")";
  }
  out << "}";
}

void DoDownload::show_sum_data(std::ostream& out) const {
  for (const SUMMENDATEN& s : summendaten) {
    out << format_dump_time(s.Zeit) << ": power = " << format_real(s.power)
        << ", day_yield = " << format_real(s.day_yield) << std::endl;
  }
}

}  // namespace quor_inverter_driver
