"""Typed views of the driver's result tables.

The library hands every value over as text, as it writes it. These helpers convert the values by
the type codes of the column descriptions: time stamps to naive local ``datetime.datetime``, reals
to ``float``, integers to ``int``, texts stay ``str``. Keys without a description stay text, apart
from the flags and codes of the online tables, which are integers.
"""

from __future__ import annotations

import datetime
from typing import Any, Callable, Dict, List, Mapping, Optional

from ._core import DataDescription, driver_core

TIMESTAMP_FORMAT = "%Y-%m-%d %H:%M:%S"

# Keys of the online tables that no description covers.
ONLINE_INTEGER_KEYS = frozenset({"status", "error", "error_code", "complete"})

Row = Dict[str, Any]


def parse_timestamp(text: str) -> datetime.datetime:
    """A result table's time stamp ("2009-06-30 14:05:00", local time) as a naive datetime."""
    return datetime.datetime.strptime(text, TIMESTAMP_FORMAT)


def _number(text: str) -> Any:
    # Integer columns of the online tables carry reals ("12.5"); those stay exact as float.
    try:
        return int(text)
    except ValueError:
        return float(text)


_CONVERTERS: Dict[str, Callable[[str], Any]] = {
    "T": parse_timestamp,
    "C": str,
    "R": float,
    "I": _number,
    "J": _number,
}


def typed_row(
    row: Mapping[str, str],
    descriptions: Mapping[str, DataDescription],
    integer_keys: frozenset = frozenset(),
) -> Row:
    """One row with its values converted by the type codes of `descriptions`.

    An empty value becomes None; keys without a description stay text unless they are in
    `integer_keys`.
    """
    out: Row = {}
    for key, text in row.items():
        description = descriptions.get(key)
        if description is not None:
            convert = _CONVERTERS.get(description.m_cDataType, str)
        elif key in integer_keys:
            convert = _number
        else:
            convert = str
        out[key] = None if text == "" and convert is not str else convert(text)
    return out


def typed_rows(
    rows: Optional[List[Mapping[str, str]]], descriptions: Mapping[str, DataDescription]
) -> Optional[List[Row]]:
    """typed_row for every row; None stays None."""
    if rows is None:
        return None
    return [typed_row(row, descriptions) for row in rows]


def summary_rows(driver: driver_core) -> Optional[List[Row]]:
    """SummaryDataDownload() with typed values."""
    return typed_rows(driver.SummaryDataDownload(), driver.getSummaryDataDescription())


def detail_rows(driver: driver_core, serialnumber: str) -> Optional[List[Row]]:
    """DetailDataDownload(serialnumber) with typed values."""
    return typed_rows(driver.DetailDataDownload(serialnumber), driver.getDetailsDataDescription())


def online_detail(driver: driver_core, serialnumber: str) -> Optional[Row]:
    """getOnlineDetailData(serialnumber) with typed values."""
    table = driver.getOnlineDetailData(serialnumber)
    if table is None:
        return None
    return typed_row(table, driver.getDetailsDataDescription(), ONLINE_INTEGER_KEYS)


def online_summary(driver: driver_core) -> Optional[Row]:
    """getOnlineSummaryData() with typed values."""
    table = driver.getOnlineSummaryData()
    if table is None:
        return None
    return typed_row(table, driver.getSummaryDataDescription(), ONLINE_INTEGER_KEYS)


def to_dataframe(driver: driver_core, serialnumber: Optional[str] = None) -> Any:
    """The summary rows (no serial number) or one inverter's detail rows as a pandas DataFrame.

    Typed columns in the order of their positions, indexed by the time stamp; None when the driver
    has no such rows. Needs pandas, which the package itself does not.
    """
    try:
        import pandas
    except ImportError as e:
        raise ImportError("to_dataframe() needs pandas (pip install pandas)") from e
    if serialnumber is None:
        rows, descriptions = driver.SummaryDataDownload(), driver.getSummaryDataDescription()
    else:
        rows = driver.DetailDataDownload(serialnumber)
        descriptions = driver.getDetailsDataDescription()
    if rows is None:
        return None
    def position(key):
        # Keys without a description go last.
        return (descriptions[key].m_nPosition if key in descriptions else 1 << 30, key)

    columns = sorted({key for row in rows for key in row}, key=position)
    frame = pandas.DataFrame(typed_rows(rows, descriptions), columns=columns)
    if "timestamp" in frame.columns:
        frame = frame.set_index("timestamp")
    return frame
