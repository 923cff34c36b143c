#ifndef QUOR_TOOLS_CORE_TYPED_VALUES_H_
#define QUOR_TOOLS_CORE_TYPED_VALUES_H_

// The values of the library's typed rows as its text tables give them, without building a text
// per value where a number is wanted: a value comes out exactly as FormatColumnValue writes it,
// or as the number that text reads back as.

#include <string>

#include <quor_inverter_driver/driver_core.h>

namespace quor_tool {

// Appends what FormatColumnValue writes for a value of a Real, Integer or Flag column.
void append_value_text(std::string& out, quor_inverter_driver::ColumnForm form, double value);

// Appends the local time as "%Y-%m-%d %H:%M:%S", the form of a Time column.
void append_local_time(std::string& out, const quor_inverter_driver::LocalTime& t);

// The number that the text of a Real, Integer or Flag value reads back as: a real rounded to the
// six significant digits it is written with, an integer as it is.
double value_as_written(quor_inverter_driver::ColumnForm form, double value);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_TYPED_VALUES_H_
