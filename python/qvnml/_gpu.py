"""One GPU of a session: identity, readings, processes, the query, settings."""

from __future__ import annotations

import ctypes
import logging
import operator
from dataclasses import dataclass
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    List,
    Literal,
    Optional,
    Sequence,
    Tuple,
    Type,
    TypeVar,
    Union,
)

from . import _library, capi
from ._errors import QvnmlError, check, error_of
from ._generations import Generations, ensure_current
from ._query import Query, query_of, text
from ._readings import (
    Clocks,
    Fan,
    Memory,
    Pcie,
    Power,
    Process,
    Temperature,
    Utilization,
    attribute_fields,
    build,
    fields_of,
)
from ._snapshot import Reasons, Snapshot
from .capi import Field

if TYPE_CHECKING:
    Handle = ctypes._Pointer[capi.qvnml_device_t]

T = TypeVar("T")

#: Room for any text of the identity readings (the largest node capacity
#: is 50 bytes).
_TEXT_ROOM = 64
#: How often the process list is asked again when it grew between the
#: count and the listing.
_PROCESS_ATTEMPTS = 4
#: Entries beyond the count, so that a process or two that start in between
#: still fit.
_PROCESS_HEADROOM = 16

ThresholdKind = Literal["min", "max", "crit"]

#: The readings of a Snapshot, by the attribute that holds each.
_SNAPSHOT_READINGS: Tuple[Tuple[str, type], ...] = (
    ("temperature", Temperature),
    ("power", Power),
    ("clocks", Clocks),
    ("fan", Fan),
    ("memory", Memory),
    ("utilization", Utilization),
    ("pcie", Pcie),
)

_log = logging.getLogger("qvnml")


def _whole_number(value: int) -> int:
    """A setter's argument as an int: True and False are no values of a
    setting, however Python counts them."""
    if isinstance(value, bool):
        raise TypeError(f"a setting takes an int, not the bool {value!r}")
    return operator.index(value)


@dataclass(frozen=True)
class _Setting:
    """A setter that writes one number in the range that the library checks
    (qvnml_device_get_setting_range of its setting), within the GPU's own
    limits where its driver publishes them."""

    function: str
    setting: int  # a QVNML_SETTING_* number
    what: str
    unit: str
    driver_units: int = 1  # driver units per unit of the argument
    limits: Tuple[Optional[Field], Optional[Field]] = (None, None)
    # The fields of the GPU's lowest and highest value.

    def text(self, handle: Handle, value: int) -> bytes:
        """The decimal text that the library writes, after the range check."""
        number = _whole_number(value)
        driver_value = number * self.driver_units
        low, high, step = _range_of(handle, self.setting)
        low, high = _narrowed(handle, self.limits, low, high)
        if not low <= driver_value <= high or driver_value % step != 0:
            low, high, step = (bound // self.driver_units for bound in (low, high, step))
            steps = f" in steps of {step}" if step != 1 else ""
            raise ValueError(
                f"{self.what} {number}{self.unit} is outside "
                f"{low}{self.unit} to {high}{self.unit}{steps} on the GPU at "
                f"{text(handle.contents.bus_id)}"
            )
        return str(driver_value).encode()


def _range_of(handle: Handle, setting: int) -> Tuple[int, int, int]:
    """The range that the library checks for a setting of the GPU, in the
    driver's units: lowest, highest, step."""
    bounds = (ctypes.c_int64(), ctypes.c_int64(), ctypes.c_int64())
    check(
        _library.library().qvnml_device_get_setting_range(
            handle, setting, *(ctypes.byref(bound) for bound in bounds)
        ),
        "setting range",
    )
    low, high, step = (bound.value for bound in bounds)
    return low, high, step


def _field_of(handle: Handle, field: Optional[Field]) -> Optional[int]:
    """A field's value, or None when the GPU gives none."""
    if field is None:
        return None
    entry = capi.qvnml_field_value_t(field=field)
    status = _library.library().qvnml_device_get_field_values(handle, 1, ctypes.byref(entry))
    if status != capi.QVNML_SUCCESS or entry.status != capi.QVNML_SUCCESS:
        return None
    return int(entry.value)


def _narrowed(
    handle: Handle,
    limits: Tuple[Optional[Field], Optional[Field]],
    low: int,
    high: int,
) -> Tuple[int, int]:
    """The library's range narrowed to the GPU's own limits, in driver units:
    a GPU may take less than the library allows."""
    lowest, highest = (_field_of(handle, field) for field in limits)
    return (max(low, lowest) if lowest is not None else low,
            min(high, highest) if highest is not None else high)


_GFX_CLOCK = _Setting(
    "qvnml_device_set_gfx_clock", capi.QVNML_SETTING_GFX_CLOCK, "graphics clock", " MHz", 1_000_000
)
_POWER_CAP = _Setting(
    "qvnml_device_set_power_warn",
    capi.QVNML_SETTING_POWER_CAP,
    "power cap",
    " W",
    limits=(None, Field.POWER_CAP_MAX),
)
_VOLTAGE = _Setting(
    "qvnml_device_set_power_volt", capi.QVNML_SETTING_CORE_VOLTAGE, "core voltage", " mV"
)
_FAN_PWM = _Setting(
    "qvnml_device_set_fan_pwm1",
    capi.QVNML_SETTING_FAN_PWM1,
    "fan PWM",
    " RPM",
    limits=(Field.FAN_PWM_MIN, Field.FAN_PWM_MAX),
)
#: The control mode is a mode, not a range: on or off.
_TEMP_MODES = (0, 1)
# The setter's type code, the record field and the setting of each threshold.
_THRESHOLDS: Dict[str, Tuple[int, str, _Setting]] = {
    kind: (
        code,
        f"temp_{kind}",
        _Setting("qvnml_device_set_temper_info", setting, "temperature threshold", " C"),
    )
    for kind, code, setting in (
        ("min", 1, capi.QVNML_SETTING_TEMP_MIN),
        ("max", 2, capi.QVNML_SETTING_TEMP_MAX),
        ("crit", 3, capi.QVNML_SETTING_TEMP_CRIT),
    )
}


class Gpu:
    """One GPU of a Session.

    Get it from Session.gpus() or Session.gpu(). The identity properties and
    every reading go to the library at each use, so values are current. A GPU
    belongs to its session: once the session has ended, every use raises
    InvalidArgument.

    Readings: fields() gives any field values in one library call;
    temperature(), power(), clocks(), fan(), memory(), utilization() and pcie()
    give frozen dataclasses in clear units (one library call each), with None
    for a value the GPU does not give or that could not be read.

    Settings (root only): set_gfx_clock(), set_power_cap(), set_voltage(),
    set_fan_pwm(), set_temp_mode() and set_temp_threshold() refuse a value
    outside their range with ValueError before anything reaches the GPU, and
    raise NoPermission for a caller that is not root.
    """

    __slots__ = ("_generation", "_index", "_device")

    def __init__(self, generation: int, index: int, handle: Handle) -> None:
        """Made by Session.gpu() and Session.gpus(), not by callers."""
        self._generation = generation
        self._index = index
        self._device = handle

    def __repr__(self) -> str:
        if self._generation != Generations.in_band:
            return f"<Gpu {self._index} of an ended session>"
        return f"<Gpu {self._index} {self.bus_id} {self.name!r}>"

    def _handle(self) -> Handle:
        ensure_current(self._generation, Generations.in_band, "the session of this GPU")
        return self._device

    # ---------------------------------------------------------------- identity

    @property
    def index(self) -> int:
        """Index of the GPU in its session, 0 to the number of GPUs - 1, in
        card-number order."""
        return self._index

    @property
    def name(self) -> str:
        """Product name, as read at the start of the session."""
        room = ctypes.create_string_buffer(_TEXT_ROOM)
        check(_library.library().qvnml_device_get_name(self._handle(), room, _TEXT_ROOM), "name")
        return text(room.value)

    @property
    def bus_id(self) -> str:
        """PCI bus id, "DDDD:BB:DD.F" (hexadecimal), as read at the start."""
        info = capi.qvnml_pci_info_t()
        check(
            _library.library().qvnml_device_get_pci_info(self._handle(), ctypes.byref(info)),
            "bus id",
        )
        return text(info.bus_id)

    @property
    def uuid(self) -> str:
        """Unique identifier: the GPU's chip id (at most 11 characters). Empty
        when the driver does not give it."""
        handle = self._handle()
        # The library stores the chip id into the GPU's record: two threads
        # must not do so at once.
        with _library.lock:
            check(_library.library().qvnml_device_get_uuid(handle), "uuid")
            return text(handle.contents.uuid)

    @property
    def serial(self) -> str:
        """Serial number: the GPU's chip id, whole. Empty when the driver does not
        give it."""
        room = ctypes.create_string_buffer(_TEXT_ROOM)
        check(_library.library().qvnml_device_get_serial(self._handle(), room), "serial")
        return text(room.value)

    # ---------------------------------------------------------------- readings

    def fields(self, *fields: Union[Field, int]) -> Dict[Field, Union[int, QvnmlError]]:
        """Reads field values in one library call.

        Gives each Field asked (every field when none is named) with its value
        in the driver's units (see Field), or with the QvnmlError that tells
        why it has none (NotSupported, NoPermission, ...). A number that is no
        field raises ValueError.
        """
        wanted = list(dict.fromkeys(Field(field) for field in fields)) or list(Field)
        return {
            field: value if status == capi.QVNML_SUCCESS else error_of(status, field.name)
            for field, status, value in self._field_values(wanted)
        }

    def _field_values(self, wanted: Sequence[Field]) -> List[Tuple[Field, int, int]]:
        """Each field wanted with its status and value, from one library call."""
        entries = (capi.qvnml_field_value_t * len(wanted))()
        for entry, field in zip(entries, wanted):
            entry.field = field
        check(
            _library.library().qvnml_device_get_field_values(self._handle(), len(wanted), entries),
            "field values",
        )
        return [(field, entry.status, entry.value) for field, entry in zip(wanted, entries)]

    def _read(self, reading: Type[T]) -> T:
        # A field without a value is None in a reading: no error (and no
        # library call for its text) is made for it.
        values = self._field_values(fields_of(reading))
        return build(
            reading,
            {
                field: value if status == capi.QVNML_SUCCESS else None
                for field, status, value in values
            },
        )

    def temperature(self) -> Temperature:
        """Temperatures and thresholds in degrees Celsius."""
        return self._read(Temperature)

    def power(self) -> Power:
        """Power draw and cap (W), core voltage (mV) and current (A)."""
        return self._read(Power)

    def clocks(self) -> Clocks:
        """Clock frequencies in MHz."""
        return self._read(Clocks)

    def fan(self) -> Fan:
        """Fan speed and the speed the driver holds (PWM), with their limits, in
        RPM."""
        return self._read(Fan)

    def memory(self) -> Memory:
        """Memory pools in bytes (root only) and the GDDR device count."""
        return self._read(Memory)

    def utilization(self) -> Utilization:
        """Busy share of the GPU and its engines in percent (root only; the driver
        reports it for the GPU of minor number 0 only)."""
        return self._read(Utilization)

    def pcie(self) -> Pcie:
        """PCIe link generation, width and speed (GT/s), error totals and the
        event word."""
        return self._read(Pcie)

    def processes(self) -> List[Process]:
        """Every process that uses the GPU, largest total memory first.

        Raises NotSupported when the GPU has no DRM device node, NoPermission
        when the caller may not open it, and QvnmlError when the driver's
        request fails.
        """
        lib = _library.library()
        handle = self._handle()
        count = ctypes.c_uint32(0)
        status = lib.qvnml_device_get_processes(handle, ctypes.byref(count), None)
        for _ in range(_PROCESS_ATTEMPTS):
            if status != capi.QVNML_ERROR_INSUFFICIENT_SIZE:
                break
            capacity = count.value + _PROCESS_HEADROOM
            infos = (capi.qvnml_process_info_t * capacity)()
            count.value = capacity
            status = lib.qvnml_device_get_processes(handle, ctypes.byref(count), infos)
            if status == capi.QVNML_SUCCESS:
                return [
                    Process(info.pid, text(info.name), info.gpu_memory, info.total_memory)
                    for info in infos[: count.value]
                ]
        check(status, "processes")
        return []

    def snapshot(self) -> Snapshot:
        """Every reading of this GPU at once, as a frozen Snapshot: the identity
        texts whole, the readings of temperature() to pcie() from one field
        call, and the processes; None for each value that could not be read,
        with the reason in Snapshot.reasons.

        All of it is this GPU's own (memory, utilisation and processes
        included), unlike query(), the library's aggregate record.
        """
        reasons = Reasons()
        statuses = {field: (status, value) for field, status, value in self._field_values(list(Field))}
        values: Dict[Field, Optional[int]] = {
            field: value if status == capi.QVNML_SUCCESS else None
            for field, (status, value) in statuses.items()
        }
        readings: Dict[str, Any] = {}
        for name, reading in _SNAPSHOT_READINGS:
            readings[name] = build(reading, values)
            for attribute, field in attribute_fields(reading):
                status = statuses[field][0]
                if status != capi.QVNML_SUCCESS:
                    reasons.add(f"{name}.{attribute}", error_of(status, field.name))
        processes = reasons.value("processes", self.processes)
        return Snapshot(
            index=self._index,
            name=reasons.text("name", lambda: self.name),
            bus_id=reasons.text("bus_id", lambda: self.bus_id),
            uuid=reasons.text("uuid", lambda: self.uuid),
            serial=reasons.text("serial", lambda: self.serial),
            processes=None if processes is None else tuple(processes),
            reasons=reasons.frozen(),
            **readings,
        )

    def query(self) -> Query:
        """The library's aggregate query: every reading, the driver's GPU
        statistics and the five processes using the most memory.

        Raises QvnmlError when the driver's statistics cannot be read (no DRM
        device node, or its request failed).
        """
        record = capi.qvnml_device_query_t()
        result = int(_library.library().qvnml_device_query(self._handle(), ctypes.byref(record)))
        if result != capi.QVNML_SUCCESS:
            known = result in capi.STATUSES.values()
            raise error_of(
                result if known else capi.QVNML_ERROR_FAILED,
                "query" if known else f"query: the driver's statistics request gave {result}",
            )
        return query_of(record)

    # ---------------------------------------------------------------- settings

    def _set(self, setting: _Setting, value: int) -> None:
        handle = self._handle()
        argument = setting.text(handle, value)
        function = getattr(_library.library(), setting.function)
        check(function(handle, argument), setting.what)

    def set_gfx_clock(self, mhz: int) -> None:
        """Sets the graphics clock: 50 to 1500 MHz in steps of 50."""
        self._set(_GFX_CLOCK, mhz)

    def set_power_cap(self, watts: int) -> None:
        """Sets the power cap: 1 to 19999 W, and at most the GPU's own highest
        (power1_cap_max) where its driver publishes one."""
        self._set(_POWER_CAP, watts)

    def set_voltage(self, mv: int) -> None:
        """Sets the core voltage: 761 to 879 mV. Takes a second (the driver
        settles)."""
        self._set(_VOLTAGE, mv)

    def set_fan_pwm(self, value: int) -> None:
        """Sets the fan speed that the driver holds (PWM): 1950 to 5998 RPM,
        within the GPU's own pwm1_min and pwm1_max where its driver publishes
        them."""
        self._set(_FAN_PWM, value)

    def set_temp_mode(self, mode: int) -> None:
        """Turns the temperature control on (1) or off (0)."""
        number = _whole_number(mode)
        if number not in _TEMP_MODES:
            raise ValueError(f"temperature control mode {number} is outside 0 to 1")
        setting = capi.qvnml_temper_set_t(temp_ctrl_mode=str(number).encode())
        self._set_temperature(setting, 0)

    def set_temp_threshold(self, kind: ThresholdKind, value: int) -> bool:
        """Sets a temperature threshold in degrees Celsius: kind is "min" (lower),
        "max" (upper) or "crit" (critical); the driver takes one to four
        decimal digits (0 to 9999).

        Blocks for about 7 seconds: the driver takes the threshold, then the
        library switches the temperature control off and on again. A GPU
        whose control was off (temp1_ctrl_mode 0) gets it switched off again
        afterwards: then the call returns True and logs so on the "qvnml"
        logger; else it returns False.
        """
        if kind not in _THRESHOLDS:
            raise ValueError(f"threshold kind {kind!r} is none of 'min', 'max', 'crit'")
        code, field, threshold = _THRESHOLDS[kind]
        setting = capi.qvnml_temper_set_t()
        setattr(setting, field, threshold.text(self._handle(), value))
        mode_before = self.fields(Field.TEMP_CTRL_MODE)[Field.TEMP_CTRL_MODE]
        self._set_temperature(setting, code)
        if mode_before != 0:
            return False
        self.set_temp_mode(0)
        _log.info("temperature control mode set back to 0, as the GPU had it")
        return True

    def _set_temperature(self, setting: capi.qvnml_temper_set_t, code: int) -> None:
        check(
            _library.library().qvnml_device_set_temper_info(
                self._handle(), ctypes.byref(setting), code
            ),
            "temperature setting",
        )
