"""Out-of-band access: the GPUs found on the PCI bus and read through the
firmware's windows in BAR4, without the kernel driver.

::

    import qvnml.out_of_band

    for gpu in qvnml.out_of_band.scan():
        print(gpu.snapshot.name, gpu.snapshot.fw_version, gpu.temperature())

scan() finds the GPUs (up to 16, in bus order) and takes a snapshot of each
one's firmware values; the readings (OutOfBandGpu.voltage(), OutOfBandGpu.temperature(),
OutOfBandGpu.fan_speed()) and OutOfBandGpu.query() read BAR4 afresh at each
call. Reading BAR4 needs root: run by another user, scan() raises
NoPermission. The GPUs of a scan stay usable until the next scan or the end of
a session (qvnml.shutdown()).

A scan leaves the open Session as it was: the library's scan records its GPUs
in the registry that the session's GPUs use, so scan() keeps its own copy of
each GPU it found and gives the session's GPUs their places back.
"""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from typing import List, Optional

from . import _bus, _library, capi
from ._errors import NoPermission, QvnmlError, check
from ._generations import Generations, ensure_current
from ._outputs import Console, set_console
from ._query import from_record, text
from ._readings import Clocks

__all__ = ["OutOfBandGpu", "OutOfBandQuery", "Snapshot", "scan"]


class _Keep:
    """The console setting is left as it is."""

    def __repr__(self) -> str:
        return "KEEP"


#: Leaves the console setting as it is (the default of scan()).
KEEP = _Keep()


@dataclass(frozen=True)
class Snapshot:
    """The firmware's values of a GPU when the scan ran.

    bus_id is the PCI location ("DDDD:BB:DD.F"), device_id the PCI device ID;
    name is the board's designer and version; the clocks are in MHz (0 where
    the firmware's clock code has no MHz value); memory_total is the firmware's
    memory word, unconverted.
    """

    bus_id: str
    device_id: int
    name: str
    vbios_version: str
    fw_version: str
    clocks: Clocks
    memory_total: int


@dataclass(frozen=True)
class OutOfBandQuery:
    """The out-of-band query record's fields (qvnml_device_query_t, those that the
    out-of-band query fills): the snapshot's clocks (MHz), PCI location and
    IDs, texts (cut to the record's widths) and memory word, and three live
    readings: temp_input (degrees C), power_voltage (mV) and fan_speed (RPM),
    each 0 when its window could not be read."""

    gddr_phys_freq: int
    gfx_freq: int
    acpu_freq: int
    cmcu_freq: int
    ndf_freq: int
    name: str
    vbios_version: str
    fw_ver: str
    pci_domain: int
    pci_bus: int
    pci_device: int
    pci_function: int
    pci_device_id: int
    fb_total: int
    temp_input: int
    power_voltage: int
    fan_speed: int


class OutOfBandGpu:
    """A GPU that scan() found on the PCI bus."""

    __slots__ = ("_generation", "_index", "_copy")

    def __init__(self, generation: int, index: int, record: capi.qvnml_device_t) -> None:
        """Made by scan(), not by callers; record is the scan's, copied."""
        self._generation = generation
        self._index = index
        self._copy = record

    def __repr__(self) -> str:
        if self._generation != Generations.out_of_band:
            return f"<OutOfBandGpu {self._index} of an earlier scan>"
        return f"<OutOfBandGpu {self._index} {self.snapshot.bus_id} {self.snapshot.name!r}>"

    def _record(self) -> capi.qvnml_device_t:
        ensure_current(self._generation, Generations.out_of_band, "the scan of this GPU")
        return self._copy

    @property
    def index(self) -> int:
        """Index of the GPU in its scan (0 to 15), in bus order."""
        return self._index

    @property
    def snapshot(self) -> Snapshot:
        """The firmware's values when the scan ran."""
        record = self._record()
        return Snapshot(
            bus_id=_location(record),
            device_id=record.pci_device_id,
            name=text(record.oob_name),
            vbios_version=text(record.oob_vbios_version),
            fw_version=text(record.oob_fw_ver),
            clocks=Clocks(
                graphics=float(record.oob_gfx_freq),
                memory=float(record.oob_gddr_phys_freq),
                acpu=float(record.oob_acpu_freq),
                cmcu=float(record.oob_cmcu_freq),
                ndf=float(record.oob_ndf_freq),
            ),
            memory_total=record.oob_fb_total,
        )

    def _read(self, function: str, place: ctypes._CData, what: str) -> None:
        result = getattr(_library.library(), function)(
            ctypes.byref(self._record()), ctypes.byref(place)
        )
        if result != 0:
            raise QvnmlError(capi.QVNML_ERROR_FAILED, f"{what}: BAR4 could not be read")

    def voltage(self) -> int:
        """The core voltage in mV, read live from BAR4."""
        voltage = ctypes.c_int32()
        self._read("qvnml_device_get_power_info_by_out_of_band", voltage, "core voltage")
        return voltage.value

    def temperature(self) -> int:
        """The GPU temperature in degrees Celsius, read live from BAR4."""
        temper = capi.qvnml_temper_info_t()
        self._read("qvnml_device_get_temp_info_by_out_of_band", temper, "temperature")
        return int(temper.temp_input)

    def fan_speed(self) -> int:
        """The fan speed in RPM, read live from BAR4."""
        speed = ctypes.c_int32()
        self._read("qvnml_device_get_fan_speed_by_out_of_band", speed, "fan speed")
        return speed.value

    def query(self) -> OutOfBandQuery:
        """The out-of-band query: the snapshot and the three live readings."""
        record = capi.qvnml_device_query_t()
        result = _library.library().qvnml_device_query_by_out_of_band(
            ctypes.byref(self._record()), ctypes.byref(record)
        )
        check(result, "out-of-band query")
        return from_record(OutOfBandQuery, record)


def scan(*, console: Console | _Keep = KEEP, library: Optional[str] = None) -> List[OutOfBandGpu]:
    """Scans the PCI bus for the maker's GPUs (up to 16) and takes the snapshot
    of each; gives the GPUs found, in bus order. Warns (RuntimeWarning) when
    the bus holds more of them than the library reads.

    console: where the library's console lines go from now on, as for Session
    (None silences them); left out, the setting stays as it is (silent unless a
    session shows them). library: the path of lib_qvnsmi.so, as for Session.

    A new scan ends the GPUs of the one before; the open session's GPUs stay
    as they were (see the module's description). Raises NoPermission when GPUs
    were found but their BAR4 could not be read by a user other than root.
    """
    lib = _library.load_library(library)
    with _library.lock:
        if not isinstance(console, _Keep):
            set_console(console)
        registry = capi.registry(lib)
        in_band = type(registry).from_buffer_copy(registry)
        in_band_count = _in_band_count(lib)
        lib.qvnml_out_of_band_init()
        Generations.out_of_band += 1
        generation = Generations.out_of_band
        gpus = [
            OutOfBandGpu(generation, index, capi.qvnml_device_t.from_buffer_copy(handle.contents))
            for index, handle in enumerate(_handles(lib))
            if handle.contents.pci_dev
        ]
        found = [_location(handle.contents) for handle in _handles(lib) if handle.contents.pci_dev]
        _restore_in_band(lib, in_band, in_band_count)
    # More GPUs on the bus than the library reads: said, never a silent cut.
    _bus.warn_of_unread(found, out_of_band=True)
    if os.geteuid() != 0 and any(not text(gpu._copy.oob_name) for gpu in gpus):
        raise NoPermission(
            capi.QVNML_ERROR_NO_PERMISSION, "reading the GPUs' BAR4 windows needs root"
        )
    return gpus


def _restore_in_band(
    lib: ctypes.CDLL, in_band: capi.qvnml_registry_t, in_band_count: int
) -> None:
    """Gives the in-band GPUs their places back after a scan. Their records
    never hold a PCI device of a scan (each scan frees the one before's).
    The library dropped its further GPUs (the third and later) when the scan
    recorded one: then discovery runs again and finds them in the same
    places, so every handle names the GPU it named before."""
    for record in in_band.devices:
        record.pci_dev = None
    ctypes.memmove(ctypes.addressof(capi.registry(lib)), ctypes.addressof(in_band),
                   ctypes.sizeof(in_band))
    if _in_band_count(lib) != in_band_count and lib.qvnml_init() == 0:
        ctypes.memmove(ctypes.addressof(capi.registry(lib)), ctypes.addressof(in_band),
                       ctypes.sizeof(in_band))
    if _in_band_count(lib) != in_band_count:
        Generations.in_band += 1


def _location(record: capi.qvnml_device_t) -> str:
    """The record's PCI location, "DDDD:BB:DD.F"."""
    return f"{record.domain:04x}:{record.bus:02x}:{record.device:02x}.{record.func:x}"


def _handles(lib: ctypes.CDLL) -> List[ctypes._Pointer[capi.qvnml_device_t]]:
    """The handle of every GPU, the registry's and the further ones."""
    handles = []
    for index in range(_in_band_count(lib)):
        handle = ctypes.POINTER(capi.qvnml_device_t)()
        check(lib.qvnml_device_get_handle_by_index_all(index, ctypes.byref(handle)), "GPU")
        handles.append(handle)
    return handles


def _in_band_count(lib: ctypes.CDLL) -> int:
    """The number of GPUs that the in-band handles reach."""
    count = ctypes.c_uint32(0)
    lib.qvnml_device_get_count_all(ctypes.byref(count))
    return count.value
