# Type stubs of the compiled module; the docstrings are in the module itself.
import datetime
from typing import Callable, Dict, List, Optional, Tuple, overload

Table = Dict[str, str]

class InverterData:
    _fields: Tuple[str, ...]
    host: str
    http_port: int
    online_port: int
    addr: int
    user: str
    passwd: str
    serialnumber: str
    real_serialnumber: str
    name: str
    def __init__(
        self,
        *,
        host: str = ...,
        http_port: int = ...,
        online_port: int = ...,
        addr: int = ...,
        user: str = ...,
        passwd: str = ...,
        serialnumber: str = ...,
        real_serialnumber: str = ...,
        name: str = ...,
    ) -> None: ...

class InverterInformation:
    _fields: Tuple[str, ...]
    m_szHost: str
    m_nDownloadPort: int
    m_nOnlinePort: int
    m_nAddress: int
    m_szSerialNumber: str
    m_szManufactureCode: str
    m_szHardwareVersion: str
    m_szSoftwareVersion: str
    m_szGroupID: str
    m_szName: str
    timestamp: Optional[datetime.datetime]
    def __init__(
        self,
        *,
        m_szHost: str = ...,
        m_nDownloadPort: int = ...,
        m_nOnlinePort: int = ...,
        m_nAddress: int = ...,
        m_szSerialNumber: str = ...,
        m_szManufactureCode: str = ...,
        m_szHardwareVersion: str = ...,
        m_szSoftwareVersion: str = ...,
        m_szGroupID: str = ...,
        m_szName: str = ...,
        timestamp: Optional[datetime.datetime] = ...,
    ) -> None: ...

class DataDescription:
    _fields: Tuple[str, ...]
    m_cDataType: str
    m_szUnit: str
    m_nDataSize: int
    m_dDataPrecision: float
    m_nPosition: int
    def __init__(
        self,
        *,
        m_cDataType: str = ...,
        m_szUnit: str = ...,
        m_nDataSize: int = ...,
        m_dDataPrecision: float = ...,
        m_nPosition: int = ...,
    ) -> None: ...

class Event:
    _fields: Tuple[str, ...]
    m_dtTimeStamp: Optional[datetime.datetime]
    m_szEventType: str
    m_szEvent: str
    m_szStoercode: str
    def __init__(
        self,
        *,
        m_dtTimeStamp: Optional[datetime.datetime] = ...,
        m_szEventType: str = ...,
        m_szEvent: str = ...,
        m_szStoercode: str = ...,
    ) -> None: ...

class DriverError:
    _fields: Tuple[str, ...]
    message: str
    codefile: str
    codezeile: int
    host: str
    code_fun: str
    def __init__(
        self,
        *,
        message: str = ...,
        codefile: str = ...,
        codezeile: int = ...,
        host: str = ...,
        code_fun: str = ...,
    ) -> None: ...

class driver_core:
    def __init__(self, i_bDebug: bool) -> None: ...
    @staticmethod
    def InitializeWinsock() -> bool: ...
    def ClearActualGroup(self) -> None: ...
    def Disconnect(self) -> bool: ...
    def Connect(self) -> bool: ...
    def AddInverterToActualGroup(self, i_idData: InverterData) -> Optional[InverterInformation]: ...
    def RemoveInverterFromGroup(self, i_szSerialNumber: str) -> bool: ...
    def changeInverterSettings(self, i_idData: Optional[InverterData]) -> bool: ...
    def DeleteLastInverter(self) -> None: ...
    @overload
    def downloadData(self) -> bool: ...
    @overload
    def downloadData(self, startzeit: Optional[datetime.datetime]) -> bool: ...
    def ConnectOnline(self) -> bool: ...
    def DisConnectOnline(self) -> bool: ...
    def downloadOnlineData(self) -> bool: ...
    def getSummaryDataDescription(self) -> Dict[str, DataDescription]: ...
    def getDetailsDataDescription(self) -> Dict[str, DataDescription]: ...
    def getInverterInformation(self, i_szSerialNumber: str) -> Optional[InverterInformation]: ...
    def getOnlineSummaryData(self) -> Optional[Table]: ...
    def getOnlineDetailData(self, i_szSerialNumber: str) -> Optional[Table]: ...
    def SummaryDataDownload(self) -> Optional[List[Table]]: ...
    def DetailDataDownload(self, i_szSerialNumber: Optional[str]) -> Optional[List[Table]]: ...
    def getOnlineStatus(self, i_szSerialNumber: str) -> Optional[Event]: ...
    def getOnlineTotalYield(self) -> int: ...
    def getOnlineDayYield(self) -> float: ...
    def EventDownload(self) -> Optional[List[Event]]: ...
    def GetErrors(self) -> List[DriverError]: ...
    def ClearErrors(self) -> None: ...
    def BreakDownload(self) -> None: ...
    def setLoggingInterval(self, li: int) -> None: ...
    def getVersion(self) -> str: ...
    def getTimeout(self) -> int: ...
    def setTimeout(self, i_nTimeout: int) -> None: ...
    def getWRName(self, i_szSerialNumber: str) -> Optional[str]: ...
    def getWRSerialnumber(self, i_szSerialNumber: str) -> Optional[str]: ...
    def getGesamtenergie(self, i_szSerialNumber: str) -> int: ...
    def getTagesenergie(self, i_szSerialNumber: str) -> int: ...
    def setProgressCallback(self, callback: Optional[Callable[[str, int], object]]) -> None: ...
