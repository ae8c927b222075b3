"""Python bindings of lib_qvnsmi.so, the management library of the maker's GPUs.

::

    import qvnml

    with qvnml.Session() as session:
        for gpu in session.gpus():
            temperature = gpu.temperature()
            print(gpu.index, gpu.bus_id, gpu.name, temperature.gpu, "C")

A Session initialises the library and hands out a Gpu for each GPU (by index or
PCI bus id). Gpu.snapshot() gives everything the GPU reports as one frozen
Snapshot: its identity texts, every reading in clear units, its processes, and
None (with the reason in Snapshot.reasons) for each value that could not be
read. A GPU also gives its identity, its readings as frozen dataclasses in
clear units (Temperature, Power, Clocks, Fan, Memory, Utilization, Pcie), any
field values in one call (Gpu.fields() with Field), its processes (Process),
the library's aggregate Query (Gpu.query(): GPU 0's statistics and texts cut
to the C record's widths, as C callers get it), and its settings.

Errors are exceptions: QvnmlError with the library's status and text, and the
subclasses NotSupported, NoPermission, NotFound and InvalidArgument.

The library's console lines are silenced and its trace log is off unless a
session asks for them (Session(console=sys.stderr, trace_log=path)).
qvnml.out_of_band reads the GPUs from the PCI bus without the kernel driver,
and qvnml.capi is the C interface one to one.

The library is loaded by its name, lib_qvnsmi.so, through the normal library
search, or from the path given to the first session (Session(library=path)) or
to load_library().
"""

from __future__ import annotations

from importlib import metadata

from . import capi
from ._errors import InvalidArgument, NoPermission, NotFound, NotSupported, QvnmlError, error_string
from ._gpu import Gpu, ThresholdKind
from ._library import library as _loaded_library
from ._library import load_library
from ._query import Query
from ._readings import Clocks, Fan, Memory, Pcie, Power, Process, Temperature, Utilization
from ._session import Session, init, shutdown
from ._snapshot import Snapshot
from .capi import Field

__all__ = [
    "Clocks",
    "Fan",
    "Field",
    "Gpu",
    "InvalidArgument",
    "Memory",
    "NoPermission",
    "NotFound",
    "NotSupported",
    "Pcie",
    "Power",
    "Process",
    "Query",
    "QvnmlError",
    "Session",
    "Snapshot",
    "Temperature",
    "ThresholdKind",
    "Utilization",
    "capi",
    "error_string",
    "init",
    "library_version",
    "load_library",
    "shutdown",
]

# Help and error messages name the public module, not the private one that
# defines a class.
for _name in __all__:
    _public = globals().get(_name)
    if isinstance(_public, type) and _public.__module__.startswith(f"{__name__}._"):
        _public.__module__ = __name__
del _name, _public

try:
    __version__ = metadata.version("qvnml")
except metadata.PackageNotFoundError:  # run from a source tree, not installed
    __version__ = "0+unknown"


def library_version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    version: bytes = _loaded_library().qvnml_library_version()
    return version.decode("ascii")
