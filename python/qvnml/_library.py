"""The one copy of lib_qvnsmi.so that the package uses, and where its console
lines and trace events go."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import IO, Any, Optional, Union

from . import _errors, capi

#: What a session's console can be: a file with a descriptor, a descriptor
#: number, or None for silence.
Console = Union[IO[Any], int, None]
#: What a session's trace log can be: a path, or None for no trace.
TraceLog = Union[str, "os.PathLike[str]", None]

#: Held while the package changes the library's state.
lock = threading.RLock()
_library: Optional[ctypes.CDLL] = None
_loaded_from: Optional[str] = None
# The descriptor that the library writes console lines to, when the package
# owns one (a duplicate of the caller's, so that closing or reusing the
# caller's number never sends the lines elsewhere).
_console_fd: Optional[int] = None


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads lib_qvnsmi.so for the package, once per process.

    Without path the library is found by name through the normal search of the
    dynamic loader; with one, from that file. Once loaded, the library's
    console lines are silenced and its trace events turned off, until a Session
    asks for them. Raises OSError when the library cannot be loaded, and
    RuntimeError when another file was loaded before (the process holds one
    library, and one registry of GPUs).
    """
    global _library, _loaded_from
    wanted = os.path.realpath(path) if path is not None else None
    with lock:
        if _library is not None:
            if wanted is not None and wanted != _loaded_from:
                raise RuntimeError(
                    f"{capi.LIBRARY_NAME} is already loaded from "
                    f"{_loaded_from or 'the library search'}; a process uses one copy"
                )
            return _library
        loaded = capi.load(wanted)
        # The library answers its own error texts, so it is in place before
        # its settings are checked; it is given up again if they fail.
        _library, _loaded_from = loaded, wanted
        try:
            _errors.check(loaded.qvnml_set_console(-1), "silencing the console")
            _errors.check(loaded.qvnml_set_trace_log(None), "turning the trace log off")
        except Exception:
            _library = _loaded_from = None
            raise
        return loaded


def library() -> ctypes.CDLL:
    """The package's library, loaded by name on first use."""
    return _library if _library is not None else load_library()


def _descriptor_of(console: Console) -> int:
    if console is None:
        return -1
    if isinstance(console, bool):
        raise TypeError("console must be a file, a descriptor number or None")
    if isinstance(console, int):
        if console < 0:
            raise ValueError(f"console descriptor {console} is negative")
        return console
    try:
        descriptor = console.fileno()
    except (AttributeError, OSError, ValueError) as error:
        raise TypeError(
            "console must be a file with a descriptor (such as sys.stderr), "
            "a descriptor number or None"
        ) from error
    console.flush()
    return descriptor


def set_console(console: Console) -> None:
    """Sends the library's console lines to console (None: silence)."""
    global _console_fd
    descriptor = _descriptor_of(console)
    with lock:
        owned = os.dup(descriptor) if descriptor >= 0 else None
        status = library().qvnml_set_console(owned if owned is not None else -1)
        if status != capi.QVNML_SUCCESS:
            if owned is not None:
                os.close(owned)
            _errors.check(status, "console")
        if _console_fd is not None:
            os.close(_console_fd)
        _console_fd = owned


def set_trace_log(trace_log: TraceLog) -> None:
    """Sends the library's trace events to trace_log (None: no events).

    A relative path is taken from the current directory."""
    path = os.fsencode(os.path.abspath(trace_log)) if trace_log is not None else None
    if path is not None and b"\0" in path:
        # The library would take the path up to the NUL: another file.
        raise ValueError(f"trace log path {trace_log!r} holds a NUL")
    with lock:
        status = library().qvnml_set_trace_log(path)
    _errors.check(
        status, f"trace log {os.fspath(trace_log)}" if trace_log is not None else "trace log"
    )


class Generations:
    """Counts the changes of the library's registry, so that a GPU object can tell
    whether its handle still names the GPU it was made for.

    in_band changes with every qvnml_init and qvnml_shutdown of the package and
    with every out-of-band scan that records a GPU (its GPUs take the
    registry's places, and the further GPUs of in-band discovery are dropped);
    out_of_band with every out-of-band scan and every shutdown.
    """

    in_band = 0
    out_of_band = 0


def ensure_current(generation: Optional[int], generations: int, what: str) -> None:
    """Raises InvalidArgument when an object made at generation is no longer
    current (generations is the count it belongs to)."""
    if generation != generations:
        raise _errors.InvalidArgument(capi.QVNML_ERROR_INVALID_ARGUMENT, f"{what} has ended")
