"""The maker's GPUs on the PCI bus beyond what the library reads.

The library hands out at most LIBRARY_LIMIT GPUs; a larger machine would
lose the rest without a word, so the package warns (on standard error, as
Python's warnings go) when it enumerates. The bus is read from
/sys/bus/pci/devices/*/{vendor,class,driver}, as any user may.
"""

from __future__ import annotations

import os
import warnings
from typing import List, Optional, Sequence

#: The most GPUs the library reads, in-band or out-of-band.
LIBRARY_LIMIT = 16
_DEVICES = "/sys/bus/pci/devices"
_DRIVER = "qvngpu"
_DISPLAY_CLASS = 0x03


def _attribute(function: str, name: str) -> Optional[int]:
    """A hexadecimal attribute of a PCI function ("0x030000\\n"), or None."""
    try:
        with open(os.path.join(_DEVICES, function, name), encoding="ascii") as file:
            return int(file.read().strip(), 16)
    except (OSError, ValueError):
        return None


def _bound_to_driver(function: str) -> bool:
    try:
        return os.path.basename(os.readlink(os.path.join(_DEVICES, function, "driver"))) == _DRIVER
    except OSError:
        return False


def _listed(vendor: int, out_of_band: bool) -> List[str]:
    """The display functions of the vendor on the bus that the library could
    read: those the driver took (in-band), or every one (out-of-band)."""
    try:
        functions = sorted(os.listdir(_DEVICES))
    except OSError:
        return []
    return [
        function
        for function in functions
        if _attribute(function, "vendor") == vendor
        and ((_attribute(function, "class") or 0) >> 16) == _DISPLAY_CLASS
        and (out_of_band or _bound_to_driver(function))
    ]


def unread_notice(read_bus_ids: Sequence[str], out_of_band: bool) -> Optional[str]:
    """"17 GPUs on the bus, 16 read: 1 not listed (...)" when the library is at
    its limit and the bus holds more; else None. The maker is known by the
    vendor of the GPUs read."""
    if len(read_bus_ids) < LIBRARY_LIMIT:
        return None
    vendor = _attribute(read_bus_ids[0].lower(), "vendor")
    if vendor is None:
        return None
    listed = len(_listed(vendor, out_of_band))
    unread = listed - len(read_bus_ids)
    if unread <= 0:
        return None
    return (
        f"{listed} GPUs on the bus, {len(read_bus_ids)} read: {unread} not listed"
        f" (the library reads at most {LIBRARY_LIMIT})"
    )


def warn_of_unread(read_bus_ids: Sequence[str], out_of_band: bool) -> None:
    """Warns (RuntimeWarning) of the GPUs the library leaves out."""
    notice = unread_notice(read_bus_ids, out_of_band)
    if notice is not None:
        warnings.warn(f"qvnml: {notice}", RuntimeWarning, stacklevel=3)
