"""A session: the library initialised, its GPUs, and where its lines go."""

from __future__ import annotations

import ctypes
import operator
from types import TracebackType
from typing import List, Optional, Type, Union

from . import _bus, _library, capi
from ._errors import NotFound, check
from ._gpu import Gpu
from ._generations import Generations, ensure_current
from ._outputs import Console, TraceLog, set_console, set_trace_log


class Session:
    """The library initialised: its GPUs are found, and handed out as Gpu objects.

    Use it as a context manager, which ends the session on leaving::

        with qvnml.Session() as session:
            for gpu in session.gpus():
                print(gpu.index, gpu.name, gpu.temperature().gpu)

    or through qvnml.init() and qvnml.shutdown().

    console: where the library's console lines (the messages it prints for its
    command-line callers, such as "Permission denied!") go while the session is
    open: None (the default) silences them, since they would otherwise land in
    the program's standard output; a file with a descriptor (sys.stderr, an
    open file) or a descriptor number shows them there.

    trace_log: where the library's debug trace goes while the session is open:
    None (the default) writes no trace, since the library's own log
    (/tmp/smi.log) would grow with every reading for as long as the program
    runs; a path (relative ones from the current directory) appends the events
    to that file, created if missing.

    library: the path of lib_qvnsmi.so, when it is not to be found by name
    through the normal library search.

    The library keeps one registry of GPUs per process, so one session is
    current at a time: opening a new one ends the GPUs of the one before (their
    use then raises InvalidArgument), and ending a session that is no longer
    current changes nothing. An out-of-band scan that finds a GPU takes the
    registry's places too: it ends the session's GPUs in the same way, and
    closing the session then still shuts the library down. Opening and ending
    a session rewrite that registry: no other thread may use the library
    meanwhile. Between them, the GPUs may be read and set from any number of
    threads.
    """

    def __init__(
        self,
        *,
        console: Console = None,
        trace_log: TraceLog = None,
        library: Optional[str] = None,
    ) -> None:
        self._console = console
        self._trace_log = trace_log
        self._library_path = library
        self._generation: Optional[int] = None

    def __repr__(self) -> str:
        return f"<Session {'open' if self.is_open else 'ended'}>"

    # ---------------------------------------------------------------- lifecycle

    def open(self) -> Session:
        """Initialises the library (finds the GPUs); gives the session."""
        global _current
        lib = _library.load_library(self._library_path)
        with _library.lock:
            try:
                set_console(self._console)
                set_trace_log(self._trace_log)
                check(lib.qvnml_init(), "init")
            except BaseException:
                set_trace_log(None)
                set_console(None)
                raise
            Generations.in_band += 1
            self._generation = Generations.in_band
            _current = self
        # More GPUs on the bus than the library reads: said, never a silent cut.
        _bus.warn_of_unread([gpu.bus_id for gpu in self.gpus()], out_of_band=False)
        return self

    def close(self) -> None:
        """Ends the session: the library forgets its GPUs, and its console lines
        and trace events are turned off again."""
        global _current
        with _library.lock:
            # A session whose GPUs a scan ended is still the one that
            # initialised the library.
            if _current is not self:
                return
            try:
                check(_library.library().qvnml_shutdown(), "shutdown")
            finally:
                Generations.in_band += 1
                Generations.out_of_band += 1
                self._generation = None
                _current = None
                set_trace_log(None)
                set_console(None)

    def __enter__(self) -> Session:
        return self if self.is_open else self.open()

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    @property
    def is_open(self) -> bool:
        """Whether the session is open and current (no newer session and no
        out-of-band scan has ended its GPUs)."""
        return self._generation == Generations.in_band

    def _ensure_open(self) -> int:
        ensure_current(self._generation, Generations.in_band, "the session")
        return Generations.in_band

    # ---------------------------------------------------------------- GPUs

    def count(self) -> int:
        """The number of GPUs found."""
        self._ensure_open()
        count = ctypes.c_uint32(0)
        check(_library.library().qvnml_device_get_count_all(ctypes.byref(count)), "count")
        return count.value

    def gpus(self) -> List[Gpu]:
        """Every GPU found, in index order (card-number order): at most 16,
        the library's limit; opening the session warns (RuntimeWarning) when
        the PCI bus holds more."""
        generation = self._ensure_open()
        return [Gpu(generation, index, _handle_of_index(index)) for index in range(self.count())]

    def gpu(self, key: Union[int, str]) -> Gpu:
        """The GPU of an index (0 to count() - 1) or of a PCI bus id
        ("DDDD:BB:DD.F" or "BB:DD.F" for domain 0, hexadecimal digits of either
        case; an eight-digit domain, as other GPU tools print it, when its
        upper four digits are zero).

        Raises NotFound when there is no such GPU, and InvalidArgument for a
        text of another form.
        """
        generation = self._ensure_open()
        if isinstance(key, str):
            handle = _handle_of_bus_id(key)
            return Gpu(generation, _index_of(handle, self.count()), handle)
        index = operator.index(key)
        count = self.count()
        if not 0 <= index < count:
            raise NotFound(
                capi.QVNML_ERROR_NOT_FOUND, f"no GPU has the index {index} ({count} GPUs)"
            )
        return Gpu(generation, index, _handle_of_index(index))


def _handle_of_index(index: int) -> ctypes._Pointer[capi.qvnml_device_t]:
    handle = ctypes.POINTER(capi.qvnml_device_t)()
    check(
        _library.library().qvnml_device_get_handle_by_index_all(index, ctypes.byref(handle)),
        f"GPU {index}",
    )
    return handle


def _with_four_digit_domain(bus_id: str) -> str:
    """Other GPU tools print bus ids with an eight-digit domain
    ("00000000:03:00.0"); the library takes four, and an eight-digit domain
    whose upper digits are zero is the same domain."""
    return bus_id[4:] if bus_id.find(":") == 8 and bus_id.startswith("0000") else bus_id


def _handle_of_bus_id(bus_id: str) -> ctypes._Pointer[capi.qvnml_device_t]:
    handle = ctypes.POINTER(capi.qvnml_device_t)()
    # A NUL would end the text early for the library: "0000:03:00.0\0x"
    # is no bus id.
    status = (
        capi.QVNML_ERROR_INVALID_ARGUMENT
        if "\0" in bus_id
        else _library.library().qvnml_device_get_handle_by_pci_bus_id_all(
            _with_four_digit_domain(bus_id).encode(), ctypes.byref(handle)
        )
    )
    check(
        status,
        f"no GPU has the bus id {bus_id!r}"
        if status == capi.QVNML_ERROR_NOT_FOUND
        else f"{bus_id!r} is no bus id of the form DDDD:BB:DD.F or BB:DD.F",
    )
    return handle


def _index_of(handle: ctypes._Pointer[capi.qvnml_device_t], count: int) -> int:
    """The index of the GPU whose handle the bus id lookup gave."""
    wanted = ctypes.addressof(handle.contents)
    for index in range(count):
        if ctypes.addressof(_handle_of_index(index).contents) == wanted:
            return index
    raise NotFound(capi.QVNML_ERROR_NOT_FOUND, "the GPU of that bus id has no index")


def init(
    *,
    console: Console = None,
    trace_log: TraceLog = None,
    library: Optional[str] = None,
) -> Session:
    """Opens a Session (its arguments are the session's); end it with shutdown()
    or Session.close()."""
    return Session(console=console, trace_log=trace_log, library=library).open()


def shutdown() -> None:
    """Ends the current session, whichever way it was opened (nothing happens when
    none is open)."""
    if _current is not None:
        _current.close()


#: The session that is open, if any.
_current: Optional[Session] = None
