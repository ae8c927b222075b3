"""What a GPU's readings give: frozen dataclasses in clear units, each built from
the field values by one table."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, Generic, Mapping, Optional, Tuple, TypeVar, Union

from ._errors import QvnmlError
from .capi import Field

T = TypeVar("T")


def _same(value: int) -> int:
    return value


def _mhz(hertz: int) -> float:
    return hertz / 1_000_000


def _gts(tenths: int) -> float:
    return tenths / 10


@dataclass(frozen=True)
class Temperature:
    """Temperatures and thresholds of a GPU, in degrees Celsius.

    control_mode is the temperature control: 1 on, 0 off. A value that the GPU
    does not give, or that could not be read, is None.
    """

    gpu: Optional[int]
    memory: Optional[int]
    highest: Optional[int]
    threshold_min: Optional[int]
    threshold_max: Optional[int]
    threshold_crit: Optional[int]
    control_mode: Optional[int]


@dataclass(frozen=True)
class Power:
    """Power of a GPU: draw and cap in watts, voltage (the core voltage) in
    millivolts, current in amperes. None where unavailable."""

    draw: Optional[int]
    cap: Optional[int]
    voltage: Optional[int]
    current: Optional[int]


@dataclass(frozen=True)
class Clocks:
    """Clock frequencies of a GPU in MHz. None where unavailable."""

    graphics: Optional[float]
    memory: Optional[float]
    acpu: Optional[float]
    cmcu: Optional[float]
    ndf: Optional[float]


@dataclass(frozen=True)
class Fan:
    """The fan of a GPU, in RPM: its speed with the lowest and highest it runs at,
    and pwm, the speed the driver holds it at (what Gpu.set_fan_pwm() sets),
    with that setting's limits. None where unavailable."""

    speed: Optional[int]
    speed_min: Optional[int]
    speed_max: Optional[int]
    pwm: Optional[int]
    pwm_min: Optional[int]
    pwm_max: Optional[int]


@dataclass(frozen=True)
class Memory:
    """Memory of a GPU in bytes: the GPU-local pool (total, used, free) and the
    driver's system memory pool (system_...), which only root may read (None
    otherwise), and the number of GDDR devices."""

    total: Optional[int]
    used: Optional[int]
    free: Optional[int]
    system_total: Optional[int]
    system_used: Optional[int]
    system_free: Optional[int]
    gddr_devices: Optional[int]


@dataclass(frozen=True)
class Utilization:
    """Busy share of the GPU and of its engines, in percent.

    Only root may read it, and the driver reports it for the GPU of minor
    number 0 only: None otherwise.
    """

    gpu: Optional[int]
    tdm: Optional[int]
    geom: Optional[int]
    three_d: Optional[int]
    cdm: Optional[int]


@dataclass(frozen=True)
class Pcie:
    """The PCIe link and its errors: speed in GT/s, width in lanes, generation the
    PCIe generation (each current and ..._max); the advanced error reporting
    totals since boot; the driver's event word. None where unavailable."""

    generation: Optional[int]
    generation_max: Optional[int]
    width: Optional[int]
    width_max: Optional[int]
    speed: Optional[float]
    speed_max: Optional[float]
    errors_correctable: Optional[int]
    errors_fatal: Optional[int]
    errors_nonfatal: Optional[int]
    event: Optional[int]


@dataclass(frozen=True)
class Process:
    """A process that uses a GPU: its name (the Name line of /proc/PID/status),
    the GPU memory it allocated and its total use of the driver's memory, both
    in bytes."""

    pid: int
    name: str
    gpu_memory: int
    total_memory: int


class Reading(Generic[T]):
    """How one dataclass is made from field values: for each of its attributes,
    the field and the conversion into the dataclass's unit."""

    def __init__(
        self,
        make: Callable[..., T],
        rows: Tuple[Tuple[str, Field, Callable[[int], Union[int, float]]], ...],
    ) -> None:
        self.make = make
        self.rows = rows

    @property
    def fields(self) -> Tuple[Field, ...]:
        return tuple(field for _, field, _ in self.rows)

    def build(self, values: Mapping[Field, Union[int, QvnmlError]]) -> T:
        converted: Dict[str, Union[int, float, None]] = {}
        for attribute, field, convert in self.rows:
            value = values[field]
            converted[attribute] = None if isinstance(value, QvnmlError) else convert(value)
        return self.make(**converted)


TEMPERATURE = Reading(
    Temperature,
    (
        ("gpu", Field.TEMP_INPUT, _same),
        ("memory", Field.TEMP_GDDR, _same),
        ("highest", Field.TEMP_HIGHEST, _same),
        ("threshold_min", Field.TEMP_MIN, _same),
        ("threshold_max", Field.TEMP_MAX, _same),
        ("threshold_crit", Field.TEMP_CRIT, _same),
        ("control_mode", Field.TEMP_CTRL_MODE, _same),
    ),
)

POWER = Reading(
    Power,
    (
        ("draw", Field.POWER_AVERAGE, _same),
        ("cap", Field.POWER_CAP, _same),
        ("voltage", Field.VOLTAGE, _same),
        ("current", Field.CURRENT, _same),
    ),
)

CLOCKS = Reading(
    Clocks,
    (
        ("graphics", Field.CLOCK_GFX, _mhz),
        ("memory", Field.CLOCK_GDDR_PHYS, _mhz),
        ("acpu", Field.CLOCK_ACPU, _mhz),
        ("cmcu", Field.CLOCK_CMCU, _mhz),
        ("ndf", Field.CLOCK_NDF, _mhz),
    ),
)

FAN = Reading(
    Fan,
    (
        ("speed", Field.FAN_SPEED, _same),
        ("speed_min", Field.FAN_MIN, _same),
        ("speed_max", Field.FAN_MAX, _same),
        ("pwm", Field.FAN_PWM, _same),
        ("pwm_min", Field.FAN_PWM_MIN, _same),
        ("pwm_max", Field.FAN_PWM_MAX, _same),
    ),
)

MEMORY = Reading(
    Memory,
    (
        ("total", Field.MEM_FB_TOTAL, _same),
        ("used", Field.MEM_FB_USED, _same),
        ("free", Field.MEM_FB_FREE, _same),
        ("system_total", Field.MEM_SYS_TOTAL, _same),
        ("system_used", Field.MEM_SYS_USED, _same),
        ("system_free", Field.MEM_SYS_FREE, _same),
        ("gddr_devices", Field.GDDR_COUNT, _same),
    ),
)

UTILIZATION = Reading(
    Utilization,
    (
        ("gpu", Field.UTIL_GPU, _same),
        ("tdm", Field.UTIL_TDM, _same),
        ("geom", Field.UTIL_GEOM, _same),
        ("three_d", Field.UTIL_3D, _same),
        ("cdm", Field.UTIL_CDM, _same),
    ),
)

PCIE = Reading(
    Pcie,
    (
        ("generation", Field.PCIE_GEN_CURRENT, _same),
        ("generation_max", Field.PCIE_GEN_MAX, _same),
        ("width", Field.PCIE_WIDTH_CURRENT, _same),
        ("width_max", Field.PCIE_WIDTH_MAX, _same),
        ("speed", Field.PCIE_SPEED_CURRENT, _gts),
        ("speed_max", Field.PCIE_SPEED_MAX, _gts),
        ("errors_correctable", Field.PCIE_AER_CORRECTABLE, _same),
        ("errors_fatal", Field.PCIE_AER_FATAL, _same),
        ("errors_nonfatal", Field.PCIE_AER_NONFATAL, _same),
        ("event", Field.PCIE_EVENT, _same),
    ),
)
