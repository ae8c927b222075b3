"""The aggregate query record as a frozen dataclass."""

from __future__ import annotations

import ctypes
import dataclasses
from dataclasses import dataclass
from typing import Any, Tuple, Type, TypeVar

from . import capi
from ._readings import Process

T = TypeVar("T")


def text(raw: bytes) -> str:
    """A text of the library (a NUL-terminated byte field) as str."""
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


@dataclass(frozen=True)
class Query:
    """Everything Gpu.query() reads in one call, as the library's query record
    holds it (qvnml_device_query_t; its CamelCase names in snake case). Numbers
    are the driver's, in its units (clocks in Hz; see the table of Field).

    The texts are cut to the record's widths (uuid and serial at 9 characters,
    the error totals hold their first digit). processes are the five using the
    most memory, largest first, named up to the first blank; Gpu.processes()
    gives every process of the GPU with its whole name. The statistics words
    and processes are those of the driver's first DRM node (/dev/dri/card0),
    whichever GPU is asked, as the library's query reads them.
    """

    display_connected: bool
    gddr_phys_freq: int
    gfx_freq: int
    acpu_freq: int
    cmcu_freq: int
    ndf_freq: int
    name: str
    uuid: str
    vbios_version: str
    serial: str
    minor_number: int
    fan_speed: int
    primary_id: str
    primary_core_id: str
    asci_type: str
    num_gpu_cores: int
    pcie_mmbar_type: str
    fw_ver: str
    gddr_count: int
    pcie_err_corr: str
    pcie_err_fatal: str
    pcie_err_nonfatal: str
    temp_ctrl_mode: int
    temp_input: int
    temp_highest: int
    temp_min: int
    temp_max: int
    temp_crit: int
    curr_pcie_link_width: int
    max_pcie_link_width: int
    pcie_speed: int
    pcie_link_max_speed: int
    curr_pcie_link_generation: int
    max_pcie_link_generation: int
    pcie_event: int
    pcie_event_bits: Tuple[int, ...]
    pci_bus: int
    pci_device: int
    pci_bdfid: int
    pci_function: int
    bus_id: str
    fb_free: int
    fb_total: int
    fb_used: int
    sys_free: int
    sys_total: int
    sys_used: int
    valid: int
    gpu_stat_active: int
    gpu_stat_blocked: int
    gpu_stat_idle: int
    gpu_stat_cumulative: int
    dmos_stat_active: Tuple[int, ...]
    dmos_stat_blocked: Tuple[int, ...]
    dmos_stat_idle: Tuple[int, ...]
    dmos_stat_cumulative: Tuple[int, ...]
    processes: Tuple[Process, ...]


# The record's CamelCase names, by their names in snake case.
_RECORD_NAMES = {
    "valid": "bValid",
    "gpu_stat_active": "GpuStatActive",
    "gpu_stat_blocked": "GpuStatBlocked",
    "gpu_stat_idle": "GpuStatIdle",
    "gpu_stat_cumulative": "GpuStatCumulative",
    "dmos_stat_active": "DMOSStatActive",
    "dmos_stat_blocked": "DMOSStatBlocked",
    "dmos_stat_idle": "DMOSStatIdle",
    "dmos_stat_cumulative": "DMOSStatCumulative",
}


def value_of(raw: Any) -> Any:
    """A field of a record in Python types: texts (bytes) as str, arrays as
    tuples, numbers as they are."""
    if isinstance(raw, bytes):
        return text(raw)
    if isinstance(raw, ctypes.Array):
        return tuple(raw)
    return raw


def from_record(kind: Type[T], record: capi.qvnml_device_query_t, **apart: Any) -> T:
    """A dataclass of a query record's fields: each attribute is the record's field
    of its name (the CamelCase name for a statistics word) in Python types, but
    the attributes given apart, which are taken as given."""
    values = {
        attribute.name: value_of(getattr(record, _RECORD_NAMES.get(attribute.name, attribute.name)))
        for attribute in dataclasses.fields(kind)
        if attribute.name not in apart
    }
    return kind(**values, **apart)


def query_of(record: capi.qvnml_device_query_t) -> Query:
    """The dataclass of a record that qvnml_device_query filled."""
    count = max(0, min(int(record.process_number), len(record.processes)))
    processes = tuple(
        Process(
            pid=int(usage.pid),
            name=text(record.process_names[i].value),
            gpu_memory=int(usage.MemoryUsageAllocGPUMemLMA),
            total_memory=int(usage.MemoryUsageTotal),
        )
        for i, usage in enumerate(record.processes[:count])
    )
    return from_record(
        Query,
        record,
        display_connected=bool(record.display_connected),
        pcie_event=record.pcie_event[0],
        pcie_event_bits=tuple(record.pcie_event[1:]),
        processes=processes,
    )
