"""Out-of-band access: the GPUs found on the PCI bus and read through the
firmware's windows in BAR4, without the kernel driver.

::

    import qvnml.out_of_band

    for gpu in qvnml.out_of_band.scan():
        print(gpu.snapshot.name, gpu.snapshot.fw_version, gpu.temperature())

scan() finds the GPUs (up to 16, in bus order) and takes a snapshot of each
one's firmware values; the readings (OutOfBandGpu.voltage(), OutOfBandGpu.temperature(),
OutOfBandGpu.fan_speed()) and OutOfBandGpu.query() read BAR4 afresh at each
call. Reading BAR4 needs root. The GPUs of a scan stay usable until the next
scan or the end of a session (qvnml.shutdown()).

A scan that finds a GPU ends the in-band GPUs of the open session: the
library's registry then holds the scan's GPUs, so the session's Gpu objects
raise InvalidArgument ("the session of this GPU has ended"); open a new
Session to read them again. A scan that finds none leaves them as they were.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import List, Optional

from . import _bus, _library, capi
from ._errors import QvnmlError, check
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

    __slots__ = ("_generation", "_index")

    def __init__(self, generation: int, index: int) -> None:
        """Made by scan(), not by callers."""
        self._generation = generation
        self._index = index

    def __repr__(self) -> str:
        if self._generation != Generations.out_of_band:
            return f"<OutOfBandGpu {self._index} of an earlier scan>"
        return f"<OutOfBandGpu {self._index} {self.snapshot.bus_id} {self.snapshot.name!r}>"

    def _record(self) -> capi.qvnml_device_t:
        ensure_current(self._generation, Generations.out_of_band, "the scan of this GPU")
        handle = ctypes.POINTER(capi.qvnml_device_t)()
        _library.library().qvnml_device_get_handle_by_index_all(self._index, ctypes.byref(handle))
        record: capi.qvnml_device_t = handle.contents
        return record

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

    A new scan ends the GPUs of the one before; one that finds a GPU also ends
    the in-band GPUs of the open session (see the module's description).
    """
    lib = _library.load_library(library)
    with _library.lock:
        if not isinstance(console, _Keep):
            set_console(console)
        in_band_before = _in_band_count(lib)
        lib.qvnml_out_of_band_init()
        Generations.out_of_band += 1
        generation = Generations.out_of_band
        gpus = [
            OutOfBandGpu(generation, index)
            for index, handle in enumerate(_handles(lib))
            if handle.contents.pci_dev
        ]
        # A scan that records a GPU rewrites the registry's records and drops
        # the further GPUs: the in-band handles no longer name their GPUs.
        if gpus or _in_band_count(lib) != in_band_before:
            Generations.in_band += 1
        # More GPUs on the bus than the library reads: said, never a silent cut.
        _bus.warn_of_unread(
            [_location(handle.contents) for handle in _handles(lib) if handle.contents.pci_dev],
            out_of_band=True,
        )
        return gpus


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
