"""Python interface of the quor_inverter_driver library.

``driver_core`` and the records are the library's interface one to one, with the same names:
date-times are naive ``datetime.datetime`` in local time, missing values None, result rows
``dict[str, str]``, lists of rows ``list[dict[str, str]]``. The typed rows (``SummaryRows`` and
so on) are read-only objects with numbers, beside the text tables. The helpers of ``typed`` convert the
text values into numbers and date-times by the column descriptions. Importing the package starts
the socket layer; settings and texts the library cannot use raise ValueError.

    import quor_inverter_driver as qid
    driver = qid.driver_core(False)
    driver.AddInverterToActualGroup(qid.InverterData(host="192.0.2.10", http_port=80, ...))
    if driver.Connect() and driver.downloadData():
        rows = qid.summary_rows(driver)
"""

from ._core import (
    ColumnForm,
    DataDescription,
    DetailRow,
    DriverError,
    ErrorDescription,
    ErrorKind,
    Event,
    InverterData,
    InverterDetailRows,
    InverterInformation,
    InverterOnlineRow,
    LocalTime,
    OnlineDetailRow,
    OnlineSummaryRow,
    RowColumn,
    SummaryRow,
    driver_core,
)
from .typed import (
    detail_rows,
    online_detail,
    online_summary,
    parse_timestamp,
    summary_rows,
    to_dataframe,
    typed_row,
    typed_rows,
)

__version__: str = driver_core(False).getVersion()

__all__ = [
    "ColumnForm",
    "DataDescription",
    "DetailRow",
    "DriverError",
    "ErrorDescription",
    "ErrorKind",
    "Event",
    "InverterData",
    "InverterDetailRows",
    "InverterInformation",
    "InverterOnlineRow",
    "LocalTime",
    "OnlineDetailRow",
    "OnlineSummaryRow",
    "RowColumn",
    "SummaryRow",
    "driver_core",
    "detail_rows",
    "online_detail",
    "online_summary",
    "parse_timestamp",
    "summary_rows",
    "to_dataframe",
    "typed_row",
    "typed_rows",
]
