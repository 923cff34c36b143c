// Text dumps of the engine's state for developers. They only read; texts go out as stored.

#include "download/do_download.h"

#include <ostream>

#include "base/text_format.h"

namespace quor_inverter_driver {
namespace {

// Written instead of the password, whatever its length, so a dump never tells anything about it.
constexpr const char* kPasswordMask = "********";

void int_field(std::ostream& out, const char* label, std::int64_t v) {
  out << ", " << label << "=(" << format_int(v) << ")";
}
void real_field(std::ostream& out, const char* label, double v) {
  out << ", " << label << "=(" << format_real(v) << ")";
}

}  // namespace

void DoDownload::show_all_info(std::ostream& out) const {
  for (std::size_t p = 0; p < inverters.size(); ++p) {
    const WR_INFO& wr = inverters[p];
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

void DoDownload::show_all_dta(std::ostream& out, const DatalineList& v) {
  DatalineCursor rows(v);
  for (std::size_t i = 0; i < v.size(); ++i) {
    show_dta_line(out, rows.row(i));
    out << std::endl;
  }
}

void DoDownload::show_dta_line(std::ostream& out, const DATALINE& dat) {
  out << "{ident=(" << format_int(dat.ident) << ")";
  int_field(out, "Zeit_orig", dat.Zeit_orig);
  out << ", Zeit=(" << format_dump_time(dat.Zeit) << ")";
  real_field(out, "DC1_U", dat.DC1_U);
  real_field(out, "DC1_I", dat.DC1_I);
  int_field(out, "DC1_P", dat.DC1_P);
  real_field(out, "DC1_T", dat.DC1_T);
  int_field(out, "DC1_S", dat.DC1_S);
  real_field(out, "DC2_U", dat.DC2_U);
  real_field(out, "DC2_I", dat.DC2_I);
  int_field(out, "DC2_P", dat.DC2_P);
  real_field(out, "DC2_T", dat.DC2_T);
  int_field(out, "DC2_S", dat.DC2_S);
  real_field(out, "DC3_U", dat.DC3_U);
  real_field(out, "DC3_I", dat.DC3_I);
  int_field(out, "DC3_P", dat.DC3_P);
  real_field(out, "DC3_T", dat.DC3_T);
  int_field(out, "DC3_S", dat.DC3_S);
  real_field(out, "AC1_U", dat.AC1_U);
  real_field(out, "AC1_I", dat.AC1_I);
  int_field(out, "AC1_P", dat.AC1_P);
  real_field(out, "AC1_T", dat.AC1_T);
  real_field(out, "AC2_U", dat.AC2_U);
  real_field(out, "AC2_I", dat.AC2_I);
  int_field(out, "AC2_P", dat.AC2_P);
  real_field(out, "AC2_T", dat.AC2_T);
  real_field(out, "AC3_U", dat.AC3_U);
  real_field(out, "AC3_I", dat.AC3_I);
  int_field(out, "AC3_P", dat.AC3_P);
  real_field(out, "AC3_T", dat.AC3_T);
  real_field(out, "AC_F", dat.AC_F);
  int_field(out, "FC_I", dat.FC_I);
  int_field(out, "Ain1", dat.Ain1);
  int_field(out, "Ain2", dat.Ain2);
  int_field(out, "Ain3", dat.Ain3);
  int_field(out, "Ain4", dat.Ain4);
  int_field(out, "AC_S", dat.AC_S);
  int_field(out, "Err", dat.Err);
  int_field(out, "ENS_S", dat.ENS_S);
  int_field(out, "ENS_Err", dat.ENS_Err);
  int_field(out, "KB_S", dat.KB_S);
  int_field(out, "total_E", dat.total_E);
  int_field(out, "Iso_R", dat.Iso_R);
  out << ", Ereignis=(" << dat.Ereignis << ")";
  real_field(out, "DayYield", dat.DayYield);
  out << "}";
}

void DoDownload::show_sum_data(std::ostream& out) const {
  for (const SUMMENDATEN& s : summendaten) {
    out << format_dump_time(s.Zeit) << ": power = " << format_real(s.power)
        << ", day_yield = " << format_real(s.day_yield) << std::endl;
  }
}

}  // namespace quor_inverter_driver
