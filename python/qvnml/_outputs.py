"""Where the library's console lines and trace events go, as a session or a
scan sets them."""

from __future__ import annotations

import os
from typing import IO, Any, Optional, Union

from . import _library, capi
from ._errors import check

#: What a session's console can be: a file with a descriptor, a descriptor
#: number, or None for silence.
Console = Union[IO[Any], int, None]
#: What a session's trace log can be: a path, or None for no trace.
TraceLog = Union[str, "os.PathLike[str]", None]

# The descriptor that the library writes console lines to, when the package
# owns one (a duplicate of the caller's, so that closing or reusing the
# caller's number never sends the lines elsewhere).
_console_fd: Optional[int] = None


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
    with _library.lock:
        owned = os.dup(descriptor) if descriptor >= 0 else None
        status = _library.library().qvnml_set_console(owned if owned is not None else -1)
        if status != capi.QVNML_SUCCESS:
            if owned is not None:
                os.close(owned)
            check(status, "console")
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
    with _library.lock:
        status = _library.library().qvnml_set_trace_log(path)
    check(status, f"trace log {os.fspath(trace_log)}" if trace_log is not None else "trace log")
