"""What a GPU's readings give: frozen dataclasses in clear units, each attribute
built from the field value that its metadata names."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Tuple, Type, TypeVar, Union

from .capi import Field

T = TypeVar("T")

#: Driver units per unit of an attribute: Hz per MHz, tenths of GT/s per GT/s.
_MHZ = 1_000_000
_GTS = 10


def _shows(source: Field, per_unit: int = 1) -> Dict[str, Any]:
    """The metadata of an attribute: the field it shows, and the driver units
    per unit of the attribute (1: the driver's number as it is)."""
    return {"field": source, "per_unit": per_unit}


@dataclass(frozen=True)
class Temperature:
    """Temperatures and thresholds of a GPU, in degrees Celsius.

    control_mode is the temperature control: 1 on, 0 off. A value that the GPU
    does not give, or that could not be read, is None.
    """

    gpu: Optional[int] = field(metadata=_shows(Field.TEMP_INPUT))
    memory: Optional[int] = field(metadata=_shows(Field.TEMP_GDDR))
    highest: Optional[int] = field(metadata=_shows(Field.TEMP_HIGHEST))
    threshold_min: Optional[int] = field(metadata=_shows(Field.TEMP_MIN))
    threshold_max: Optional[int] = field(metadata=_shows(Field.TEMP_MAX))
    threshold_crit: Optional[int] = field(metadata=_shows(Field.TEMP_CRIT))
    control_mode: Optional[int] = field(metadata=_shows(Field.TEMP_CTRL_MODE))


@dataclass(frozen=True)
class Power:
    """Power of a GPU: draw and cap in watts, voltage (the core voltage) in
    millivolts, current in amperes. None where unavailable."""

    draw: Optional[int] = field(metadata=_shows(Field.POWER_AVERAGE))
    cap: Optional[int] = field(metadata=_shows(Field.POWER_CAP))
    voltage: Optional[int] = field(metadata=_shows(Field.VOLTAGE))
    current: Optional[int] = field(metadata=_shows(Field.CURRENT))


@dataclass(frozen=True)
class Clocks:
    """Clock frequencies of a GPU in MHz. None where unavailable."""

    graphics: Optional[float] = field(metadata=_shows(Field.CLOCK_GFX, _MHZ))
    memory: Optional[float] = field(metadata=_shows(Field.CLOCK_GDDR_PHYS, _MHZ))
    acpu: Optional[float] = field(metadata=_shows(Field.CLOCK_ACPU, _MHZ))
    cmcu: Optional[float] = field(metadata=_shows(Field.CLOCK_CMCU, _MHZ))
    ndf: Optional[float] = field(metadata=_shows(Field.CLOCK_NDF, _MHZ))


@dataclass(frozen=True)
class Fan:
    """The fan of a GPU, in RPM: its speed with the lowest and highest it runs at,
    and pwm, the speed the driver holds it at (what Gpu.set_fan_pwm() sets),
    with that setting's limits. None where unavailable."""

    speed: Optional[int] = field(metadata=_shows(Field.FAN_SPEED))
    speed_min: Optional[int] = field(metadata=_shows(Field.FAN_MIN))
    speed_max: Optional[int] = field(metadata=_shows(Field.FAN_MAX))
    pwm: Optional[int] = field(metadata=_shows(Field.FAN_PWM))
    pwm_min: Optional[int] = field(metadata=_shows(Field.FAN_PWM_MIN))
    pwm_max: Optional[int] = field(metadata=_shows(Field.FAN_PWM_MAX))


@dataclass(frozen=True)
class Memory:
    """Memory of a GPU in bytes: the GPU-local pool (total, used, free) and the
    driver's system memory pool (system_...), which only root may read (None
    otherwise), and the number of GDDR devices."""

    total: Optional[int] = field(metadata=_shows(Field.MEM_FB_TOTAL))
    used: Optional[int] = field(metadata=_shows(Field.MEM_FB_USED))
    free: Optional[int] = field(metadata=_shows(Field.MEM_FB_FREE))
    system_total: Optional[int] = field(metadata=_shows(Field.MEM_SYS_TOTAL))
    system_used: Optional[int] = field(metadata=_shows(Field.MEM_SYS_USED))
    system_free: Optional[int] = field(metadata=_shows(Field.MEM_SYS_FREE))
    gddr_devices: Optional[int] = field(metadata=_shows(Field.GDDR_COUNT))


@dataclass(frozen=True)
class Utilization:
    """Busy share of the GPU and of its engines, in percent.

    Only root may read it, and the driver reports it for the GPU of minor
    number 0 only: None otherwise.
    """

    gpu: Optional[int] = field(metadata=_shows(Field.UTIL_GPU))
    tdm: Optional[int] = field(metadata=_shows(Field.UTIL_TDM))
    geom: Optional[int] = field(metadata=_shows(Field.UTIL_GEOM))
    three_d: Optional[int] = field(metadata=_shows(Field.UTIL_3D))
    cdm: Optional[int] = field(metadata=_shows(Field.UTIL_CDM))


@dataclass(frozen=True)
class Pcie:
    """The PCIe link and its errors: speed in GT/s, width in lanes, generation the
    PCIe generation (each current and ..._max); the advanced error reporting
    totals since boot; the driver's event word. None where unavailable."""

    generation: Optional[int] = field(metadata=_shows(Field.PCIE_GEN_CURRENT))
    generation_max: Optional[int] = field(metadata=_shows(Field.PCIE_GEN_MAX))
    width: Optional[int] = field(metadata=_shows(Field.PCIE_WIDTH_CURRENT))
    width_max: Optional[int] = field(metadata=_shows(Field.PCIE_WIDTH_MAX))
    speed: Optional[float] = field(metadata=_shows(Field.PCIE_SPEED_CURRENT, _GTS))
    speed_max: Optional[float] = field(metadata=_shows(Field.PCIE_SPEED_MAX, _GTS))
    errors_correctable: Optional[int] = field(metadata=_shows(Field.PCIE_AER_CORRECTABLE))
    errors_fatal: Optional[int] = field(metadata=_shows(Field.PCIE_AER_FATAL))
    errors_nonfatal: Optional[int] = field(metadata=_shows(Field.PCIE_AER_NONFATAL))
    event: Optional[int] = field(metadata=_shows(Field.PCIE_EVENT))


@dataclass(frozen=True)
class Process:
    """A process that uses a GPU: its name (the Name line of /proc/PID/status),
    the GPU memory it allocated and its total use of the driver's memory, both
    in bytes."""

    pid: int
    name: str
    gpu_memory: int
    total_memory: int


#: The attributes of each reading's dataclass, once its first reading is made.
_ATTRIBUTES: Dict[type, Tuple[Tuple[str, Field, int], ...]] = {}


def _attributes(reading: Type[Any]) -> Tuple[Tuple[str, Field, int], ...]:
    """Each attribute of a reading's dataclass: its name, its field and the driver
    units per unit of the attribute."""
    attributes = _ATTRIBUTES.get(reading)
    if attributes is None:
        attributes = tuple(
            (attribute.name, attribute.metadata["field"], attribute.metadata["per_unit"])
            for attribute in dataclasses.fields(reading)
        )
        _ATTRIBUTES[reading] = attributes
    return attributes


def fields_of(reading: Type[Any]) -> Tuple[Field, ...]:
    """The fields that a reading's dataclass shows, in the order of its attributes."""
    return tuple(source for _, source, _ in _attributes(reading))


def build(reading: Type[T], values: Mapping[Field, Optional[int]]) -> T:
    """A reading's dataclass from field values: each attribute its field's value
    in the attribute's unit, or None where the field has no value."""
    converted: Dict[str, Union[int, float, None]] = {}
    for name, source, per_unit in _attributes(reading):
        value = values[source]
        converted[name] = value if value is None or per_unit == 1 else value / per_unit
    return reading(**converted)


def attribute_fields(reading: Type[Any]) -> Tuple[Tuple[str, Field], ...]:
    """Each attribute's name with the field it shows."""
    return tuple((name, source) for name, source, _ in _attributes(reading))
