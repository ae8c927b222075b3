"""Everything one GPU gives, read at once: the record a Python caller wants."""

from __future__ import annotations

from dataclasses import dataclass
from types import MappingProxyType
from typing import Callable, Dict, Mapping, Optional, Tuple, TypeVar

from ._errors import QvnmlError
from ._readings import Clocks, Fan, Memory, Pcie, Power, Process, Temperature, Utilization

T = TypeVar("T")


@dataclass(frozen=True)
class Snapshot:
    """Every reading of one GPU, taken by Gpu.snapshot().

    The identity texts are whole (name, bus_id, uuid, serial); the readings
    are those of Gpu.temperature() to Gpu.pcie(), all from one field call of
    this GPU; processes are this GPU's, largest total memory first. A value
    that could not be read is None, never 0: reasons maps its name
    ("uuid", "processes", "temperature.gpu", "memory.used", ...) to the
    QvnmlError that tells why (NotSupported, NoPermission, ...).
    """

    index: int
    name: Optional[str]
    bus_id: Optional[str]
    uuid: Optional[str]
    serial: Optional[str]
    temperature: Temperature
    power: Power
    clocks: Clocks
    fan: Fan
    memory: Memory
    utilization: Utilization
    pcie: Pcie
    processes: Optional[Tuple[Process, ...]]
    reasons: Mapping[str, QvnmlError]


class Reasons:
    """Collects why the values of a snapshot are missing."""

    def __init__(self) -> None:
        self._reasons: Dict[str, QvnmlError] = {}

    def value(self, name: str, read: Callable[[], T]) -> Optional[T]:
        """read()'s value, or None with its error kept under name."""
        try:
            return read()
        except QvnmlError as error:
            self._reasons[name] = error
            return None

    def text(self, name: str, read: Callable[[], str]) -> Optional[str]:
        """A text reading: an empty text (the driver gives none) is missing."""
        value = self.value(name, read)
        if value == "":
            self._reasons[name] = QvnmlError(-1, f"{name}: the driver gives no text")
            return None
        return value

    def add(self, name: str, error: QvnmlError) -> None:
        self._reasons[name] = error

    def frozen(self) -> Mapping[str, QvnmlError]:
        return MappingProxyType(dict(self._reasons))
