"""The one copy of lib_qvnsmi.so that the package uses.

The bottom of the package's own modules: it imports nothing of the package
but the C interface (capi), so that the exceptions (_errors), which take their
texts from this copy, and everything above them can use it."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

from . import capi

#: The environment variable that names the library's file.
LIBRARY_VARIABLE = "QVNML_LIBRARY"
_HOW_TO_FIND = (
    f"install the library (cmake --install, then ldconfig for a prefix such as "
    f"/usr/local), or name its file in {LIBRARY_VARIABLE} or its directory in "
    f"LD_LIBRARY_PATH"
)

#: Held while the package changes the library's state.
lock = threading.RLock()
_library: Optional[ctypes.CDLL] = None
_loaded_from: Optional[str] = None


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads lib_qvnsmi.so for the package, once per process.

    Without path the library is the file that the environment variable
    QVNML_LIBRARY names, or else it is found by name through the normal search
    of the dynamic loader (LD_LIBRARY_PATH, the loader's cache that ldconfig
    writes, the system directories); with one, from that file. Once loaded, the library's
    console lines are silenced and its trace events turned off, until a Session
    asks for them. Raises OSError when the library cannot be loaded (or will
    not be silenced), and
    RuntimeError when another file was loaded before (the process holds one
    library, and one registry of GPUs).
    """
    global _library, _loaded_from
    if path is None:
        path = os.environ.get(LIBRARY_VARIABLE) or None
    wanted = os.path.realpath(path) if path is not None else None
    with lock:
        if _library is not None:
            if wanted is not None and wanted != _loaded_from:
                raise RuntimeError(
                    f"{capi.LIBRARY_NAME} is already loaded from "
                    f"{_loaded_from or 'the library search'}; a process uses one copy"
                )
            return _library
        try:
            loaded = capi.load(wanted)
        except OSError as error:
            raise OSError(f"{error}: {_HOW_TO_FIND}") from error
        # The header promises that -1 and NULL are always taken: a file that
        # refuses them is no library the package can use, and is not kept.
        if (
            loaded.qvnml_set_console(-1) != capi.QVNML_SUCCESS
            or loaded.qvnml_set_trace_log(None) != capi.QVNML_SUCCESS
        ):
            raise OSError(
                f"{capi.LIBRARY_NAME} ({wanted or 'the library search'}) refuses to "
                "silence its console and trace log"
            )
        _library, _loaded_from = loaded, wanted
        return loaded


def library() -> ctypes.CDLL:
    """The package's library, loaded by name on first use."""
    return _library if _library is not None else load_library()


