/*
 * Puts a plain C interface over the C++ driver core. An exported call that takes a driver handle
 * passes through one guard, which rejects a NULL handle and turns any exception into a failure
 * value. Inside that guard, C arguments are converted to C++ values, the core does the work, and
 * its answer is copied into malloc storage. The caller then owns that copy and gives it back
 * through the matching free function. The builders and the free functions walk the same structs,
 * so a pointer field added to one needs the same change in the other.
 */
#include "quor_inverter_driver/driver_c.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "quor_inverter_driver/driver_core.h"

namespace qid = quor_inverter_driver;

// The handle C callers hold. It contains the core by value, so creating and destroying the handle
// also creates and destroys the core, and the debug flag is fixed at construction.
struct quor_driver {
  explicit quor_driver(bool debug) : core(debug) {}
  qid::driver_core core;
};

namespace {

// Results live in zeroed malloc storage: a half-built result (out of memory on the way) holds
// NULL in every field not yet filled and is released by the same free function as a whole one.
template <class T>
T* zeroed(std::size_t n) {
  // One element at least, so that NULL always means failure.
  void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
  // Throwing instead of returning NULL lets the builders run without checks; the exception unwinds
  // through their owner, which frees the partial result, and ends at the exported function as its
  // failure value.
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

// Copies the terminator along with the text, so "ab" takes 3 bytes. An empty string still yields
// an allocated one-byte text, which keeps it distinct from NULL.
char* copy_text(const std::string& s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The cast drops const because result fields are read-only to the caller although the storage came
// from malloc or calloc. free accepts NULL, which is what makes half-built results releasable.
void release(const void* p) {
  std::free(const_cast<void*>(p));
}

// Constructing a std::string from a null pointer is not allowed, so NULL becomes an empty string
// here. Functions that must tell NULL from empty text test the pointer themselves before
// converting.
std::string text_in(const char* s) {
  return s == nullptr ? std::string() : std::string(s);
}

// The fields are filled by position, so this list has to keep the order in which quor_datetime
// declares them.
quor_datetime datetime_out(const qid::DateTime& dt) {
  return quor_datetime{
      dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, static_cast<std::int32_t>(dt.kind)};
}

qid::DateTime datetime_in(const quor_datetime& dt) {
  qid::DateTime out{
      dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, qid::DateTimeKind::Unspecified};
  // The kind arrives as a plain integer from the caller. Just the two listed values are cast to
  // the enum; anything else keeps Unspecified, so an out-of-range number never becomes an enum
  // value.
  if (dt.kind == QUOR_DATETIME_UTC || dt.kind == QUOR_DATETIME_LOCAL) {
    out.kind = static_cast<qid::DateTimeKind>(dt.kind);
  }
  return out;
}

// Deep-copies the texts, so the result does not depend on the caller's strings after the call. It
// can throw when memory runs out and therefore has to run inside the guard.
qid::InverterData inverter_in(const quor_inverter_data& d) {
  qid::InverterData out;
  out.host = text_in(d.host);
  out.http_port = d.http_port;
  out.online_port = d.online_port;
  out.addr = d.addr;
  out.user = text_in(d.user);
  out.passwd = text_in(d.passwd);
  out.serialnumber = text_in(d.serialnumber);
  out.real_serialnumber = text_in(d.real_serialnumber);
  out.name = text_in(d.name);
  return out;
}

// Releasing, member by member; every function takes NULL.

void free_table_contents(const quor_table& t) {
  // Frees the contents but not the quor_table itself, because in a table list the tables sit
  // inside one shared array and have no allocation of their own. A zeroed table has count 0 and
  // entries NULL, so nothing happens for it.
  for (std::size_t i = 0; i < t.count; ++i) {
    release(t.entries[i].key);
    release(t.entries[i].value);
  }
  release(t.entries);
}

// Leaves the event struct alone for the same reason: it may be an element of a list's array.
void free_event_contents(const quor_event& e) {
  release(e.m_szEventType);
  release(e.m_szEvent);
  release(e.m_szStoercode);
}

void free_info(quor_inverter_information* info) {
  if (info == nullptr) return;
  // Lists the text fields that make_info allocates. A text field added there but not here would
  // leak.
  for (const char* s :
       {info->m_szHost, info->m_szSerialNumber, info->m_szManufactureCode,
        info->m_szHardwareVersion, info->m_szSoftwareVersion, info->m_szGroupID, info->m_szName}) {
    release(s);
  }
  release(info);
}

void free_table(quor_table* t) {
  if (t == nullptr) return;
  free_table_contents(*t);
  release(t);
}

void free_table_list(quor_table_list* l) {
  if (l == nullptr) return;
  // The order matters: the texts are reached through the array and the array through the list, so
  // freeing goes from the inside out.
  for (std::size_t i = 0; i < l->count; ++i) free_table_contents(l->entries[i]);
  release(l->entries);
  release(l);
}

void free_descriptions(quor_description_table* t) {
  if (t == nullptr) return;
  for (std::size_t i = 0; i < t->count; ++i) {
    release(t->entries[i].key);
    release(t->entries[i].m_szUnit);
  }
  release(t->entries);
  release(t);
}

void free_event(quor_event* e) {
  if (e == nullptr) return;
  free_event_contents(*e);
  release(e);
}

void free_event_list(quor_event_list* l) {
  if (l == nullptr) return;
  for (std::size_t i = 0; i < l->count; ++i) free_event_contents(l->entries[i]);
  release(l->entries);
  release(l);
}

void free_errors(quor_error_list* l) {
  if (l == nullptr) return;
  for (std::size_t i = 0; i < l->count; ++i) {
    const quor_driver_error& e = l->entries[i];
    // The four texts of an error are separate allocations, while codezeile is a plain number
    // stored in the entry.
    for (const char* s : {e.message, e.codefile, e.host, e.code_fun}) release(s);
  }
  release(l->entries);
  release(l);
}

void free_summary_rows(quor_summary_rows* r) {
  if (r == nullptr) return;
  // The rows hold no pointers to release, so one call frees the whole array.
  release(r->rows);
  release(r);
}

void free_detail_rows(quor_detail_rows* r) {
  if (r == nullptr) return;
  release(r->serialnumber);
  release(r->rows);
  release(r);
}

void free_online_rows(quor_online_rows* l) {
  if (l == nullptr) return;
  // Besides the serial number, an entry holds just values stored in place, so this text is the one
  // thing to free before the array.
  for (std::size_t i = 0; i < l->count; ++i) release(l->entries[i].serialnumber);
  release(l->entries);
  release(l);
}

void free_description(quor_error_description* d) {
  if (d == nullptr) return;
  release(d->host);
  release(d->plain);
  release(d);
}

// Owns a result while it is built; release() hands it to the caller.
template <class T, void (*Free)(T*)>
struct Freer {
  // The free function is a template argument rather than a stored pointer, so the deleter has no
  // state and cannot be left unset. unique_ptr does not call it for a null pointer.
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Building = std::unique_ptr<T, Freer<T, Free>>;

// Building, into storage that the owner above releases on failure.

void fill_table(quor_table& out, const qid::Table& row) {
  quor_key_value* entries = zeroed<quor_key_value>(row.size());
  // The array and its count are attached to the owned result before any text is copied. If
  // copy_text throws at entry 2 of 5, the owner still finds all five entries: the first ones
  // filled, the rest NULL, and frees them without a leak.
  out.entries = entries;
  out.count = row.size();
  std::size_t i = 0;
  for (const auto& [key, value] : row) {
    entries[i].key = copy_text(key);
    entries[i].value = copy_text(value);
    ++i;
  }
}

void fill_event(quor_event& out, const qid::Event& e) {
  // Without a time stamp, m_dtTimeStamp keeps the zeros of its storage, so a reader has to look at
  // has_m_dtTimeStamp before using it.
  out.has_m_dtTimeStamp = e.m_dtTimeStamp.has_value();
  if (e.m_dtTimeStamp) out.m_dtTimeStamp = datetime_out(*e.m_dtTimeStamp);
  out.m_szEventType = copy_text(e.m_szEventType);
  out.m_szEvent = copy_text(e.m_szEvent);
  out.m_szStoercode = copy_text(e.m_szStoercode);
}

quor_inverter_information* make_info(const std::optional<qid::InverterInformation>& info) {
  // An empty optional becomes NULL, the same value the caller sees when memory runs out or the
  // core throws.
  if (!info) return nullptr;
  Building<quor_inverter_information, free_info> out(zeroed<quor_inverter_information>(1));
  out->m_szHost = copy_text(info->m_szHost);
  out->m_nDownloadPort = info->m_nDownloadPort;
  out->m_nOnlinePort = info->m_nOnlinePort;
  out->m_nAddress = info->m_nAddress;
  out->m_szSerialNumber = copy_text(info->m_szSerialNumber);
  out->m_szManufactureCode = copy_text(info->m_szManufactureCode);
  out->m_szHardwareVersion = copy_text(info->m_szHardwareVersion);
  out->m_szSoftwareVersion = copy_text(info->m_szSoftwareVersion);
  out->m_szGroupID = copy_text(info->m_szGroupID);
  out->m_szName = copy_text(info->m_szName);
  out->has_timestamp = info->timestamp.has_value();
  if (info->timestamp) out->timestamp = datetime_out(*info->timestamp);
  // Gives up ownership once nothing can throw any more. Here release() is the unique_ptr member,
  // which hands over the pointer, not the free helper of the same name above.
  return out.release();
}

quor_table* make_table(const std::optional<qid::Table>& row) {
  if (!row) return nullptr;
  Building<quor_table, free_table> out(zeroed<quor_table>(1));
  fill_table(*out, *row);
  return out.release();
}

quor_table_list* make_table_list(const std::optional<std::vector<qid::Table>>& rows) {
  // No list and an empty list stay distinct: an empty optional gives NULL, while an empty vector
  // gives a list with count 0 and a non-NULL entries pointer.
  if (!rows) return nullptr;
  Building<quor_table_list, free_table_list> out(zeroed<quor_table_list>(1));
  quor_table* entries = zeroed<quor_table>(rows->size());
  out->entries = entries;
  out->count = rows->size();
  // With three tables and a failure in the second, the owner frees the first completely and the
  // second as far as it was filled; the third is still zeroed and costs nothing.
  for (std::size_t i = 0; i < rows->size(); ++i) fill_table(entries[i], (*rows)[i]);
  return out.release();
}

// Takes the table directly, not an optional, so NULL from here can only come from a failure.
// Entries appear in the iteration order of the source table; m_nPosition carries the position
// separately.
quor_description_table* make_descriptions(const qid::DescriptionTable& table) {
  Building<quor_description_table, free_descriptions> out(zeroed<quor_description_table>(1));
  quor_data_description* entries = zeroed<quor_data_description>(table.size());
  out->entries = entries;
  out->count = table.size();
  std::size_t i = 0;
  for (const auto& [key, d] : table) {
    entries[i].key = copy_text(key);
    entries[i].m_cDataType = d.m_cDataType;
    entries[i].m_szUnit = copy_text(d.m_szUnit);
    entries[i].m_nDataSize = d.m_nDataSize;
    entries[i].m_dDataPrecision = d.m_dDataPrecision;
    entries[i].m_nPosition = d.m_nPosition;
    ++i;
  }
  return out.release();
}

quor_event* make_event(const std::optional<qid::Event>& e) {
  if (!e) return nullptr;
  Building<quor_event, free_event> out(zeroed<quor_event>(1));
  // fill_event relies on the zeroed storage made just above, both for fields it skips and for
  // cleanup if one of its copies throws.
  fill_event(*out, *e);
  return out.release();
}

quor_event_list* make_event_list(const std::optional<std::vector<qid::Event>>& events) {
  if (!events) return nullptr;
  Building<quor_event_list, free_event_list> out(zeroed<quor_event_list>(1));
  quor_event* entries = zeroed<quor_event>(events->size());
  out->entries = entries;
  out->count = events->size();
  for (std::size_t i = 0; i < events->size(); ++i) fill_event(entries[i], (*events)[i]);
  return out.release();
}

// A driver without errors gives a list with count 0, not NULL, so the caller can tell "no errors"
// from a failed call.
quor_error_list* make_errors(const std::vector<qid::DriverError>& errors) {
  Building<quor_error_list, free_errors> out(zeroed<quor_error_list>(1));
  quor_driver_error* entries = zeroed<quor_driver_error>(errors.size());
  out->entries = entries;
  out->count = errors.size();
  for (std::size_t i = 0; i < errors.size(); ++i) {
    entries[i].message = copy_text(errors[i].message);
    entries[i].codefile = copy_text(errors[i].codefile);
    entries[i].codezeile = errors[i].codezeile;
    entries[i].host = copy_text(errors[i].host);
    entries[i].code_fun = copy_text(errors[i].code_fun);
  }
  return out.release();
}

// The typed rows are the C structs themselves: copied whole, no conversion.
template <class Row>
const Row* copy_rows(const std::vector<Row>& rows) {
  Row* out = zeroed<Row>(rows.size());
  // The test is needed because data() of an empty vector may be null, and memcpy must not get a
  // null pointer even for zero bytes. The byte copy also requires Row to stay a plain struct
  // without owning members.
  if (!rows.empty()) std::memcpy(out, rows.data(), rows.size() * sizeof(Row));
  return out;
}

quor_summary_rows* make_summary_rows(const std::optional<std::vector<qid::SummaryRow>>& rows) {
  if (!rows) return nullptr;
  Building<quor_summary_rows, free_summary_rows> out(zeroed<quor_summary_rows>(1));
  out->rows = copy_rows(*rows);
  out->count = rows->size();
  return out.release();
}

quor_detail_rows* make_detail_rows(const std::optional<qid::InverterDetailRows>& rows) {
  if (!rows) return nullptr;
  Building<quor_detail_rows, free_detail_rows> out(zeroed<quor_detail_rows>(1));
  // Each allocation is stored in the owned struct before the next one starts, so a failure while
  // copying the rows still frees the serial number.
  out->serialnumber = copy_text(rows->serialnumber);
  out->rows = copy_rows(rows->rows);
  out->count = rows->rows.size();
  return out.release();
}

quor_online_rows* make_online_rows(const std::vector<qid::InverterOnlineRow>& rows) {
  Building<quor_online_rows, free_online_rows> out(zeroed<quor_online_rows>(1));
  quor_inverter_online_row* entries = zeroed<quor_inverter_online_row>(rows.size());
  out->entries = entries;
  out->count = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    entries[i].serialnumber = copy_text(rows[i].serialnumber);
    // The values struct is assigned whole; the serial number is the one field that needs its own
    // allocation.
    entries[i].values = rows[i].values;
  }
  return out.release();
}

// Accepts an error whose texts may be NULL. The initialiser is positional, so it depends on the
// field order of DriverError.
qid::DriverError error_in(const quor_driver_error& e) {
  return qid::DriverError{text_in(e.message), text_in(e.codefile), e.codezeile, text_in(e.host),
                          text_in(e.code_fun)};
}

quor_error_description* make_description(const qid::ErrorDescription& d) {
  Building<quor_error_description, free_description> out(zeroed<quor_error_description>(1));
  // This cast is correct because the static assertions below pin each listed C constant to the
  // same number as its C++ counterpart.
  out->kind = static_cast<quor_error_kind>(d.kind);
  out->host = copy_text(d.host);
  out->has_port = d.port.has_value();
  // A missing port is written as 0, so has_port is what separates "no port" from a real value.
  out->port = d.port.value_or(0);
  out->plain = copy_text(d.plain);
  return out.release();
}

// Fails the build when a C constant and its C++ kind drift apart, with the C name as the message.
// A new error kind needs a constant on both sides and a line here, since a kind without a line is
// not checked.
#define QUOR_SAME_KIND(c_name, name) \
  static_assert(static_cast<int>(c_name) == static_cast<int>(qid::ErrorKind::name), #c_name)
QUOR_SAME_KIND(QUOR_ERROR_OTHER, Other);
QUOR_SAME_KIND(QUOR_ERROR_HOST_NOT_FOUND, HostNotFound);
QUOR_SAME_KIND(QUOR_ERROR_COULD_NOT_CONNECT, CouldNotConnect);
QUOR_SAME_KIND(QUOR_ERROR_SEND_FAILED, SendFailed);
QUOR_SAME_KIND(QUOR_ERROR_LINE_TOO_LONG, LineTooLong);
QUOR_SAME_KIND(QUOR_ERROR_CONNECTION_BROKEN, ConnectionBroken);
QUOR_SAME_KIND(QUOR_ERROR_WAIT_FAILED, WaitFailed);
QUOR_SAME_KIND(QUOR_ERROR_ONLINE_TIMED_OUT, OnlineTimedOut);
QUOR_SAME_KIND(QUOR_ERROR_ONLINE_WAIT_FAILED, OnlineWaitFailed);
QUOR_SAME_KIND(QUOR_ERROR_ONLINE_SEND_FAILED, OnlineSendFailed);
QUOR_SAME_KIND(QUOR_ERROR_ONLINE_ANSWER_INCOMPLETE, OnlineAnswerIncomplete);
QUOR_SAME_KIND(QUOR_ERROR_WRONG_CREDENTIALS, WrongCredentials);
QUOR_SAME_KIND(QUOR_ERROR_NO_LOG_FILE, NoLogFile);
QUOR_SAME_KIND(QUOR_ERROR_REQUEST_REFUSED, RequestRefused);
QUOR_SAME_KIND(QUOR_ERROR_NO_STATUS_LINE, NoStatusLine);
QUOR_SAME_KIND(QUOR_ERROR_ANSWER_INCOMPLETE, AnswerIncomplete);
QUOR_SAME_KIND(QUOR_ERROR_DUPLICATE_ADDRESS, DuplicateAddress);
QUOR_SAME_KIND(QUOR_ERROR_NOT_STARTED, NotStarted);
QUOR_SAME_KIND(QUOR_ERROR_ALREADY_CONNECTED, AlreadyConnected);
QUOR_SAME_KIND(QUOR_ERROR_CREDENTIALS_TOO_LONG, CredentialsTooLong);
QUOR_SAME_KIND(QUOR_ERROR_NOT_CONNECTED, NotConnected);
QUOR_SAME_KIND(QUOR_ERROR_NO_DOWNLOADS, NoDownloads);
QUOR_SAME_KIND(QUOR_ERROR_ANSWER_TOO_LONG, AnswerTooLong);
QUOR_SAME_KIND(QUOR_ERROR_INVERTER_NOT_FOUND, InverterNotFound);
QUOR_SAME_KIND(QUOR_ERROR_NO_START_TIME, NoStartTime);
#undef QUOR_SAME_KIND

// The same check for column forms. It backs the cast from int to ColumnForm in
// quor_format_column_value.
#define QUOR_SAME_FORM(c_name, name) \
  static_assert(static_cast<int>(c_name) == static_cast<int>(qid::ColumnForm::name), #c_name)
QUOR_SAME_FORM(QUOR_COLUMN_TIME, Time);
QUOR_SAME_FORM(QUOR_COLUMN_TEXT, Text);
QUOR_SAME_FORM(QUOR_COLUMN_REAL, Real);
QUOR_SAME_FORM(QUOR_COLUMN_INTEGER, Integer);
QUOR_SAME_FORM(QUOR_COLUMN_FLAG, Flag);
#undef QUOR_SAME_FORM

// The column forms the C interface knows.
bool known_form(int form) {
  // A range test, so it holds as long as TIME is the lowest form, FLAG the highest and no gap lies
  // between them. A form added beyond FLAG is treated as unknown until this bound moves.
  return form >= QUOR_COLUMN_TIME && form <= QUOR_COLUMN_FLAG;
}

// Writes the row into the caller's own struct, so there is nothing to free. On false the struct is
// left untouched; the callers have already ruled out a null out.
template <class Row>
bool fill_row(const std::optional<Row>& row, Row* out) {
  if (!row) return false;
  *out = *row;
  return true;
}

char* make_text(const std::optional<std::string>& s) {
  // NULL stands for "no text", while a present but empty string comes back as an allocated empty
  // string.
  return s ? copy_text(*s) : nullptr;
}

// The boundary: runs `f` on the driver's core and turns a missing handle or any exception into
// the failure value.
template <class Handle, class R, class F>
R call(Handle* driver, R failure, F&& f) noexcept {
  // Handle is deduced, so a const handle gives f a const core. R is deduced from the failure value
  // alone, which is why callers write static_cast<T*>(nullptr) or std::int32_t{-1}; a bare nullptr
  // would make R the wrong type.
  if (driver == nullptr) return failure;
  try {
    // Argument conversion and result building belong inside f, since both allocate and may throw;
    // done outside, an exception would cross into C code.
    return f(driver->core);
  } catch (...) {
    // The exception's details are dropped here. The caller sees the same value as for a missing
    // handle.
    return failure;
  }
}

// The counterpart for calls without a result: a missing handle or an exception leaves no trace for
// the caller.
template <class F>
void call_void(quor_driver* driver, F&& f) noexcept {
  if (driver == nullptr) return;
  try {
    f(driver->core);
  } catch (...) {
  }
}

}  // namespace

extern "C" {

// For the texts returned directly: version, inverter name and serial number. Texts inside a result
// struct belong to that struct and must not be passed here, or they would be freed twice.
void quor_string_free(char* text) {
  release(text);
}
void quor_inverter_information_free(quor_inverter_information* info) {
  free_info(info);
}
void quor_table_free(quor_table* table) {
  free_table(table);
}
void quor_table_list_free(quor_table_list* list) {
  free_table_list(list);
}
void quor_description_table_free(quor_description_table* table) {
  free_descriptions(table);
}
void quor_event_free(quor_event* event) {
  free_event(event);
}
void quor_event_list_free(quor_event_list* list) {
  free_event_list(list);
}
void quor_error_list_free(quor_error_list* list) {
  free_errors(list);
}
void quor_summary_rows_free(quor_summary_rows* rows) {
  free_summary_rows(rows);
}
void quor_detail_rows_free(quor_detail_rows* rows) {
  free_detail_rows(rows);
}
void quor_online_rows_free(quor_online_rows* rows) {
  free_online_rows(rows);
}
void quor_error_description_free(quor_error_description* description) {
  free_description(description);
}

// Needs no handle, so it cannot use the guard and catches exceptions itself.
bool quor_driver_initialize_winsock(void) {
  try {
    return qid::driver_core::InitializeWinsock();
  } catch (...) {
    return false;
  }
}

quor_driver* quor_driver_create(bool i_bDebug) {
  try {
    // make_unique cleans up if the core's constructor throws; release() then passes ownership to
    // the caller, who ends it with quor_driver_destroy.
    return std::make_unique<quor_driver>(i_bDebug).release();
  } catch (...) {
    return nullptr;
  }
}

void quor_driver_destroy(quor_driver* driver) {
  // The handle is deleted when owned goes out of scope, and NULL does nothing. The pointer must
  // not be used afterwards.
  std::unique_ptr<quor_driver> owned(driver);
}

void quor_driver_clear_actual_group(quor_driver* driver) {
  call_void(driver, [](qid::driver_core& core) { core.ClearActualGroup(); });
}

quor_inverter_information* quor_driver_add_inverter_to_actual_group(
    quor_driver* driver, const quor_inverter_data* i_idData) {
  // Checked up front because the lambda dereferences the pointer. The conversion itself stays in
  // the lambda so that running out of memory ends in NULL.
  if (i_idData == nullptr) return nullptr;
  return call(driver, static_cast<quor_inverter_information*>(nullptr),
              [&](qid::driver_core& core) {
                return make_info(core.AddInverterToActualGroup(inverter_in(*i_idData)));
              });
}

bool quor_driver_remove_inverter_from_group(quor_driver* driver, const char* i_szSerialNumber) {
  return call(driver, false, [&](qid::driver_core& core) {
    return core.RemoveInverterFromGroup(text_in(i_szSerialNumber));
  });
}

bool quor_driver_change_inverter_settings(quor_driver* driver, const quor_inverter_data* i_idData) {
  return call(driver, false, [&](qid::driver_core& core) {
    std::optional<qid::InverterData> data;
    // Missing settings are passed on as an empty optional, leaving the decision to the core
    // instead of failing here.
    if (i_idData != nullptr) data = inverter_in(*i_idData);
    return core.changeInverterSettings(data);
  });
}

void quor_driver_delete_last_inverter(quor_driver* driver) {
  call_void(driver, [](qid::driver_core& core) { core.DeleteLastInverter(); });
}

quor_inverter_information* quor_driver_get_inverter_information(quor_driver* driver,
                                                                const char* i_szSerialNumber) {
  return call(driver, static_cast<quor_inverter_information*>(nullptr),
              [&](qid::driver_core& core) {
                return make_info(core.getInverterInformation(text_in(i_szSerialNumber)));
              });
}

void quor_driver_break_download(quor_driver* driver) {
  call_void(driver, [](qid::driver_core& core) { core.BreakDownload(); });
}

void quor_driver_set_logging_interval(quor_driver* driver, int32_t li) {
  call_void(driver, [li](qid::driver_core& core) { core.setLoggingInterval(li); });
}

bool quor_driver_connect(quor_driver* driver) {
  return call(driver, false, [](qid::driver_core& core) { return core.Connect(); });
}

bool quor_driver_disconnect(quor_driver* driver) {
  return call(driver, false, [](qid::driver_core& core) { return core.Disconnect(); });
}

bool quor_driver_download_data(quor_driver* driver) {
  return call(driver, false, [](qid::driver_core& core) { return core.downloadData(); });
}

bool quor_driver_download_data_from(quor_driver* driver, const quor_datetime* startzeit) {
  return call(driver, false, [&](qid::driver_core& core) {
    std::optional<qid::DateTime> start;
    // NULL reaches the core as "no start time", which is different from a quor_datetime full of
    // zeros.
    if (startzeit != nullptr) start = datetime_in(*startzeit);
    return core.downloadData(start);
  });
}

quor_table_list* quor_driver_summary_data_download(quor_driver* driver) {
  return call(driver, static_cast<quor_table_list*>(nullptr),
              [](qid::driver_core& core) { return make_table_list(core.SummaryDataDownload()); });
}

quor_table_list* quor_driver_detail_data_download(quor_driver* driver,
                                                  const char* i_szSerialNumber) {
  return call(driver, static_cast<quor_table_list*>(nullptr), [&](qid::driver_core& core) {
    std::optional<std::string> serial;
    // Unlike text_in, this keeps NULL apart from an empty string: NULL becomes an empty optional,
    // "" a serial number without characters.
    if (i_szSerialNumber != nullptr) serial = i_szSerialNumber;
    return make_table_list(core.DetailDataDownload(serial));
  });
}

quor_summary_rows* quor_driver_summary_rows(quor_driver* driver) {
  return call(driver, static_cast<quor_summary_rows*>(nullptr),
              [](qid::driver_core& core) { return make_summary_rows(core.SummaryRows()); });
}

quor_detail_rows* quor_driver_detail_rows(quor_driver* driver, const char* i_szSerialNumber) {
  // Typed rows need a serial number, so NULL fails at once, unlike
  // quor_driver_detail_data_download, which passes a missing one to the core.
  if (i_szSerialNumber == nullptr) return nullptr;
  return call(driver, static_cast<quor_detail_rows*>(nullptr), [&](qid::driver_core& core) {
    return make_detail_rows(core.DetailRows(i_szSerialNumber));
  });
}

quor_event_list* quor_driver_event_download(quor_driver* driver) {
  return call(driver, static_cast<quor_event_list*>(nullptr),
              [](qid::driver_core& core) { return make_event_list(core.EventDownload()); });
}

quor_description_table* quor_driver_get_summary_data_description(const quor_driver* driver) {
  return call(driver, static_cast<quor_description_table*>(nullptr),
              [](const qid::driver_core& core) {
                return make_descriptions(core.getSummaryDataDescription());
              });
}

quor_description_table* quor_driver_get_details_data_description(const quor_driver* driver) {
  return call(driver, static_cast<quor_description_table*>(nullptr),
              [](const qid::driver_core& core) {
                return make_descriptions(core.getDetailsDataDescription());
              });
}

void quor_driver_set_progress_callback(quor_driver* driver, quor_progress_fn callback,
                                       void* user_data) {
  call_void(driver, [&](qid::driver_core& core) {
    // A null function pointer must not be wrapped in the lambda below, which would call it.
    // Passing nullptr clears the callback instead.
    if (callback == nullptr) {
      core.setProgressCallback(nullptr);
      return;
    }
    core.setProgressCallback(
        [callback, user_data](const std::string& serialnumber, std::int64_t lines) {
          callback(user_data, serialnumber.c_str(), lines);
        });
  });
}

void quor_driver_set_console_sink(quor_driver* driver, quor_console_fn sink, void* user_data) {
  call_void(driver, [&](qid::driver_core& core) {
    if (sink == nullptr) {
      core.setConsoleSink(nullptr);
      return;
    }
    core.setConsoleSink(
        [sink, user_data](const std::string& serialnumber, const std::string& line) {
          sink(user_data, serialnumber.c_str(), line.c_str());
        });
  });
}

bool quor_driver_connect_online(quor_driver* driver) {
  return call(driver, false, [](qid::driver_core& core) { return core.ConnectOnline(); });
}

bool quor_driver_disconnect_online(quor_driver* driver) {
  return call(driver, false, [](qid::driver_core& core) { return core.DisConnectOnline(); });
}

bool quor_driver_download_online_data(quor_driver* driver) {
  return call(driver, false, [](qid::driver_core& core) { return core.downloadOnlineData(); });
}

quor_table* quor_driver_get_online_summary_data(quor_driver* driver) {
  return call(driver, static_cast<quor_table*>(nullptr),
              [](qid::driver_core& core) { return make_table(core.getOnlineSummaryData()); });
}

quor_table* quor_driver_get_online_detail_data(quor_driver* driver, const char* i_szSerialNumber) {
  return call(driver, static_cast<quor_table*>(nullptr), [&](qid::driver_core& core) {
    return make_table(core.getOnlineDetailData(text_in(i_szSerialNumber)));
  });
}

bool quor_driver_online_row(quor_driver* driver, const char* i_szSerialNumber,
                            quor_online_detail_row* out) {
  // Tested before the guard because fill_row writes through out without checking it.
  if (out == nullptr) return false;
  return call(driver, false, [&](qid::driver_core& core) {
    return fill_row(core.OnlineRow(text_in(i_szSerialNumber)), out);
  });
}

bool quor_driver_online_summary(quor_driver* driver, quor_online_summary_row* out) {
  if (out == nullptr) return false;
  return call(driver, false,
              [&](qid::driver_core& core) { return fill_row(core.OnlineSummary(), out); });
}

quor_online_rows* quor_driver_online_rows(quor_driver* driver) {
  return call(driver, static_cast<quor_online_rows*>(nullptr),
              [](qid::driver_core& core) { return make_online_rows(core.OnlineRows()); });
}

quor_event* quor_driver_get_online_status(quor_driver* driver, const char* i_szSerialNumber) {
  return call(driver, static_cast<quor_event*>(nullptr), [&](qid::driver_core& core) {
    return make_event(core.getOnlineStatus(text_in(i_szSerialNumber)));
  });
}

int32_t quor_driver_get_online_total_yield(quor_driver* driver) {
  // The failure value is -1 rather than 0, so that a yield of 0 stays a valid answer.
  return call(driver, std::int32_t{-1},
              [](qid::driver_core& core) { return core.getOnlineTotalYield(); });
}

double quor_driver_get_online_day_yield(quor_driver* driver) {
  return call(driver, -1.0, [](qid::driver_core& core) { return core.getOnlineDayYield(); });
}

char* quor_driver_get_wr_name(quor_driver* driver, const char* i_szSerialNumber) {
  return call(driver, static_cast<char*>(nullptr), [&](qid::driver_core& core) {
    return make_text(core.getWRName(text_in(i_szSerialNumber)));
  });
}

char* quor_driver_get_wr_serialnumber(quor_driver* driver, const char* i_szSerialNumber) {
  return call(driver, static_cast<char*>(nullptr), [&](qid::driver_core& core) {
    return make_text(core.getWRSerialnumber(text_in(i_szSerialNumber)));
  });
}

int32_t quor_driver_get_gesamtenergie(quor_driver* driver, const char* i_szSerialNumber) {
  return call(driver, std::int32_t{-1}, [&](qid::driver_core& core) {
    return core.getGesamtenergie(text_in(i_szSerialNumber));
  });
}

int32_t quor_driver_get_tagesenergie(quor_driver* driver, const char* i_szSerialNumber) {
  return call(driver, std::int32_t{-1}, [&](qid::driver_core& core) {
    return core.getTagesenergie(text_in(i_szSerialNumber));
  });
}

quor_error_list* quor_driver_get_errors(quor_driver* driver) {
  return call(driver, static_cast<quor_error_list*>(nullptr),
              [](qid::driver_core& core) { return make_errors(core.GetErrors()); });
}

void quor_driver_clear_errors(quor_driver* driver) {
  call_void(driver, [](qid::driver_core& core) { core.ClearErrors(); });
}

quor_error_description* quor_driver_describe_error(const quor_driver_error* e) {
  // Works on an error struct without a driver, so it has its own catch. The input is merely read
  // and stays with the caller; the returned description is a separate allocation.
  if (e == nullptr) return nullptr;
  try {
    return make_description(qid::driver_core::DescribeError(error_in(*e)));
  } catch (...) {
    return nullptr;
  }
}

size_t quor_format_column_value(int form, double value, char* buf, size_t size) {
  try {
    // Kept per thread, so that writing many values allocates nothing after the first.
    thread_local std::string text;
    text.clear();
    // An unknown form is not cast to the enum. The text stays empty, so the buffer becomes "" and
    // the result is 0.
    if (known_form(form)) {
      qid::driver_core::AppendColumnValue(text, static_cast<qid::ColumnForm>(form), value);
    }
    if (buf != nullptr && size > 0) {
      // Leaves room for the terminator; size is at least 1 here, so size - 1 cannot wrap around. A
      // 12-character text with size 8 copies 7 characters and puts the terminator in buf[7].
      const std::size_t n = std::min(text.size(), size - 1);
      std::memcpy(buf, text.data(), n);
      buf[n] = '\0';
    }
    // Returns the full length without the terminator, even when the copy was cut. In the example
    // the result is 12, and a result of size or more tells the caller the text did not fit.
    // Calling with a NULL buffer just measures.
    return text.size();
  } catch (...) {
    // Terminates the buffer on failure too, so the caller never reads stale contents.
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return 0;
  }
}

char* quor_driver_get_version(const quor_driver* driver) {
  // The copy belongs to the caller and goes back through quor_string_free; it does not depend on
  // the driver's lifetime.
  return call(driver, static_cast<char*>(nullptr),
              [](const qid::driver_core& core) { return copy_text(core.getVersion()); });
}

int32_t quor_driver_get_timeout(const quor_driver* driver) {
  return call(driver, std::int32_t{-1},
              [](const qid::driver_core& core) { return core.getTimeout(); });
}

void quor_driver_set_timeout(quor_driver* driver, int32_t i_nTimeout) {
  call_void(driver, [i_nTimeout](qid::driver_core& core) { core.setTimeout(i_nTimeout); });
}

}  // extern "C"
