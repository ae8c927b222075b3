"""Sessions, lookups, errors, where the library's lines go, the version, how
the library is found, the documentation and the example (built-in scenario,
as root)."""

from __future__ import annotations

import ctypes
import os
import pickle
import pydoc
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Dict, List

import pytest

import machine
import qvnml
import qvnml.out_of_band
from machine import environment
from qvnml import Field, InvalidArgument, NoPermission, NotFound, NotSupported, QvnmlError, capi


def print_a_console_line() -> None:
    """Has the library print a console line, in an open session: the thin
    layer's one-clock reading prints the clock it read."""
    handle = ctypes.POINTER(capi.qvnml_device_t)()
    library = qvnml.load_library()
    assert library.qvnml_device_get_handle_by_index(0, ctypes.byref(handle)) == 0
    assert (
        library.qvnml_device_get_clock_info(handle, ctypes.byref(capi.qvnml_clock_info_t()), 1) == 0
    )


GFX_LINE = "qvn_gfx_freq=1100000000HZ\n"


# ---------------------------------------------------------------- lookups


@pytest.mark.parametrize(
    "key", [0, "0000:03:00.0", "03:00.0", "0000:03:00.0".upper(), "00000000:03:00.0"]
)
def test_a_gpu_by_index_or_any_bus_id_form(session: qvnml.Session, key: Any) -> None:
    gpu = session.gpu(key)
    assert (gpu.index, gpu.bus_id) == (0, "0000:03:00.0")
    assert session.gpu("04:00.0").index == 1


@pytest.mark.parametrize("key", [2, -1, "0000:05:00.0", "05:00.0", "0001:03:00.0"])
def test_no_such_gpu_is_not_found(session: qvnml.Session, key: Any) -> None:
    with pytest.raises(NotFound) as raised:
        session.gpu(key)
    assert raised.value.status == capi.QVNML_ERROR_NOT_FOUND
    assert str(raised.value).startswith("Not found: no GPU has the ")


@pytest.mark.parametrize(
    "key",
    ["garbage", "0000:03:00.0 ", "0000:03:00", "", "0000:03:00.0\0x", "3:0.0", "00010000:03:00.0"],
)
def test_a_bus_id_of_no_form_is_an_invalid_argument(session: qvnml.Session, key: str) -> None:
    with pytest.raises(InvalidArgument):
        session.gpu(key)


@pytest.mark.parametrize("key", [1.0, True, False, None, "1", " 0", b"0000:03:00.0", [0]])
def test_a_key_that_is_neither_index_nor_bus_id_is_a_type_error(
    session: qvnml.Session, key: Any
) -> None:
    with pytest.raises(TypeError, match="int"):
        session.gpu(key)


def test_a_session_used_before_it_is_opened_says_so() -> None:
    session = qvnml.Session()
    assert repr(session) == "<Session not open>"
    with pytest.raises(InvalidArgument, match="is not open"):
        session.gpus()
    with pytest.raises(InvalidArgument, match="is not open"):
        session.gpu(0)
    with session:
        assert session.count() == 2
    assert repr(session) == "<Session ended>"
    with pytest.raises(InvalidArgument, match="has ended$"):
        session.count()


def test_gpus_are_every_gpu_in_index_order(
    session: qvnml.Session, scenario: Dict[str, Any]
) -> None:
    assert [gpu.bus_id for gpu in session.gpus()] == [gpu.bus_id for gpu in machine.gpus(scenario)]
    assert session.count() == 2
    assert repr(session.gpu(1)) == "<Gpu 1 0000:04:00.0 'QVN TARVO A0'>"


# ---------------------------------------------------------------- sessions


def test_a_gpu_of_an_ended_session_is_refused() -> None:
    with qvnml.Session() as session:
        gpu = session.gpu(0)
        assert session.is_open
    assert not session.is_open
    for use in (
        lambda: gpu.name,
        gpu.fields,
        gpu.temperature,
        gpu.processes,
        session.gpus,
        lambda: gpu.set_power_cap(100),
    ):
        with pytest.raises(InvalidArgument) as raised:
            use()
        assert raised.value.status == capi.QVNML_ERROR_INVALID_ARGUMENT
    assert repr(gpu) == "<Gpu 0 of an ended session>"


def test_init_and_shutdown_and_a_newer_session_ends_the_older() -> None:
    first = qvnml.init()
    gpu = first.gpu(0)
    second = qvnml.Session().open()
    with pytest.raises(InvalidArgument):
        gpu.fields(Field.TEMP_INPUT)
    first.close()  # no longer current: the newer session stays open
    assert second.is_open and second.gpu(0).fields(Field.TEMP_INPUT)[Field.TEMP_INPUT] == 45
    qvnml.shutdown()
    assert not second.is_open
    qvnml.shutdown()  # none open: nothing happens


def test_the_library_refuses_a_handle_after_shutdown() -> None:
    with qvnml.Session() as session:
        handle = session.gpu(0)._handle()
    values = (capi.qvnml_field_value_t * 1)()
    status = qvnml.load_library().qvnml_device_get_field_values(handle, 1, values)
    assert status == capi.QVNML_ERROR_INVALID_ARGUMENT


def test_field_values_from_several_threads(session: qvnml.Session) -> None:
    gpu = session.gpu(1)
    expected = gpu.fields()
    results: List[Any] = []
    threads = [threading.Thread(target=lambda: results.append(gpu.fields())) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 8


# ---------------------------------------------------------------- errors


def test_error_strings_of_every_status() -> None:
    texts = {status: qvnml.error_string(status) for status in capi.STATUSES.values()}
    assert texts[capi.QVNML_SUCCESS] == "Success"
    assert texts[capi.QVNML_ERROR_INVALID_ARGUMENT] == "Invalid argument"
    assert texts[capi.QVNML_ERROR_NOT_SUPPORTED] == "Not supported"
    assert texts[capi.QVNML_ERROR_NO_PERMISSION] == "Insufficient permissions (root required)"
    assert all(text and "\n" not in text and text != "Unknown error" for text in texts.values())
    assert qvnml.error_string(12345) == "Unknown error"


@pytest.mark.parametrize(
    "status, kind",
    [
        (capi.QVNML_ERROR_NOT_SUPPORTED, NotSupported),
        (capi.QVNML_ERROR_NO_PERMISSION, NoPermission),
        (capi.QVNML_ERROR_NOT_FOUND, NotFound),
        (capi.QVNML_ERROR_INVALID_ARGUMENT, InvalidArgument),
        (capi.QVNML_ERROR_FAILED, QvnmlError),
        (capi.QVNML_ERROR_INSUFFICIENT_SIZE, QvnmlError),
        (99, QvnmlError),
    ],
)
def test_each_status_has_its_exception(status: int, kind: type) -> None:
    error = qvnml._errors.error_of(status, "what was asked")
    assert type(error) is kind and isinstance(error, QvnmlError)
    assert (error.status, str(error)) == (status, f"{qvnml.error_string(status)}: what was asked")
    assert repr(error) == f"{kind.__name__}({status}, 'what was asked')"
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.status, str(copy)) == (kind, status, str(error))


def test_a_field_that_fails_carries_the_base_class(
    session: qvnml.Session, scenario: Dict[str, Any]
) -> None:
    # Present and numeric: every field of the built-in GPU 1 reads (its
    # memory from its own debug dump), except the utilisation, which the
    # driver reports for the GPU of minor number 0 only.
    expected = machine.expected_fields(machine.gpus(scenario)[1], root=True)
    values = session.gpu(1).fields(Field.UTIL_GPU, Field.MEM_FB_USED, Field.FAN_SPEED)
    assert type(values[Field.UTIL_GPU]) is NotSupported
    assert values[Field.MEM_FB_USED] == expected[Field.MEM_FB_USED] == 1 << 30
    assert values[Field.FAN_SPEED] == 2100


# ---------------------------------------------------------------- console and trace log


def test_console_lines_are_silenced_by_default(capfd: pytest.CaptureFixture[str]) -> None:
    with qvnml.Session() as session:
        print_a_console_line()
        with pytest.raises(NotFound):
            session.gpu("0000:09:00.0")
        qvnml.out_of_band.scan()  # would print "PCI device driver is loaded."
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_a_session_shows_console_lines_where_asked(
    capfd: pytest.CaptureFixture[str], stream: str
) -> None:
    with qvnml.Session(console=getattr(sys, stream)):
        print_a_console_line()
    with qvnml.Session():
        print_a_console_line()  # silent again
    captured = capfd.readouterr()
    assert (captured.out, captured.err) == (
        (GFX_LINE, "") if stream == "stdout" else ("", GFX_LINE)
    )


def test_console_to_a_descriptor_that_the_caller_closes(capfd: pytest.CaptureFixture[str]) -> None:
    reader, writer = os.pipe()
    with qvnml.Session(console=writer):
        os.close(writer)  # the library writes to a copy of its own
        print_a_console_line()
    assert os.read(reader, 100).decode() == GFX_LINE
    os.close(reader)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "console, error", [(object(), TypeError), (True, TypeError), (-2, ValueError)]
)
def test_a_console_that_is_no_file_is_refused(console: Any, error: type) -> None:
    with pytest.raises(error):
        qvnml.Session(console=console).open()


def trace_messages(path: Path) -> List[str]:
    return [line.split(">: ", 1)[1] for line in path.read_text().splitlines() if ">: " in line]


def test_no_trace_by_default(session: qvnml.Session) -> None:
    session.gpu(0).temperature()
    assert not Path("/tmp/smi.log").exists()


def test_a_session_traces_where_asked(tmp_path: Path) -> None:
    log = tmp_path / "trace.log"
    with qvnml.Session(trace_log=log) as session:
        session.gpu(0).uuid
    messages = trace_messages(log)
    assert messages[0] == "enter qvnml_init" and messages[-1] == "enter qvnml_shutdown"
    with qvnml.Session() as session:
        session.gpu(0).uuid
    assert trace_messages(log) == messages
    assert not Path("/tmp/smi.log").exists()


def test_a_trace_log_path_with_a_nul_is_refused(tmp_path: Path) -> None:
    # The library would take the path up to the NUL, another file.
    session = qvnml.Session(trace_log=str(tmp_path / "trace.log\0x"))
    with pytest.raises(ValueError):
        session.open()
    assert not session.is_open and list(tmp_path.iterdir()) == []


def test_a_relative_trace_log_is_taken_from_the_current_directory(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    with qvnml.Session(trace_log="relative.log"):
        pass
    assert trace_messages(tmp_path / "relative.log")[0] == "enter qvnml_init"


# ---------------------------------------------------------------- version, loading, documentation


def test_the_version_is_the_projects() -> None:
    assert qvnml.__version__ == qvnml.library_version() == environment("QVN_VERSION")


def run_python(code: str, **environment_changes: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    env.update(environment_changes)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


MAPPED = (
    "print(next(line.split()[-1] for line in open('/proc/self/maps') if 'lib_qvnsmi' in line))\n"
)


def test_the_library_from_an_explicit_path(tmp_path: Path) -> None:
    library = environment("QVN_LIBRARY")
    found = run_python(
        f"import qvnml\nwith qvnml.Session(library={library!r}) as s: print(s.gpu(0).bus_id)\n"
        + MAPPED,
        LD_LIBRARY_PATH=str(tmp_path),
    )
    assert (found.returncode, found.stdout, found.stderr) == (0, f"0000:03:00.0\n{library}\n", "")
    missing = run_python(
        f"import qvnml\nqvnml.Session(library={str(tmp_path / 'lib_qvnsmi.so')!r}).open()\n"
    )
    assert missing.returncode != 0 and "OSError" in missing.stderr


def test_the_library_by_name_through_the_library_search(tmp_path: Path) -> None:
    copy = tmp_path / "lib_qvnsmi.so"
    copy.write_bytes(Path(environment("QVN_LIBRARY")).read_bytes())
    found = run_python(
        "import qvnml\nwith qvnml.Session() as s: print(s.count())\n" + MAPPED,
        LD_LIBRARY_PATH=str(tmp_path),
    )
    assert (found.returncode, found.stdout, found.stderr) == (0, f"2\n{copy}\n", "")


def test_the_library_that_qvnml_library_names(tmp_path: Path) -> None:
    library = environment("QVN_LIBRARY")
    found = run_python(
        "import qvnml\nwith qvnml.Session() as s: print(s.count())\n" + MAPPED,
        QVNML_LIBRARY=library,
    )
    assert (found.returncode, found.stdout, found.stderr) == (0, f"2\n{library}\n", "")


def test_a_library_not_found_says_how_it_is_found() -> None:
    # No LD_LIBRARY_PATH and nothing installed in the system's directories.
    missing = run_python("import qvnml\nqvnml.Session().open()\n")
    assert missing.returncode != 0
    last = missing.stderr.strip().splitlines()[-1]
    assert last.startswith("OSError: lib_qvnsmi.so")
    for way in ("cmake --install", "ldconfig", "QVNML_LIBRARY", "LD_LIBRARY_PATH"):
        assert way in last


def test_one_library_per_process(tmp_path: Path) -> None:
    other = tmp_path / "lib_qvnsmi.so"
    other.write_bytes(Path(environment("QVN_LIBRARY")).read_bytes())
    qvnml.load_library()
    with pytest.raises(RuntimeError):
        qvnml.load_library(str(other))


def public_objects() -> List[Any]:
    names = [getattr(qvnml, name) for name in qvnml.__all__ if name != "ThresholdKind"]
    return names + [getattr(qvnml.out_of_band, name) for name in qvnml.out_of_band.__all__]


def test_help_reads_well() -> None:
    text = pydoc.plain(pydoc.render_doc(qvnml.Gpu))
    assert "class Gpu in module qvnml" in text
    for method in (
        "fields",
        "temperature",
        "processes",
        "query",
        "set_gfx_clock",
        "set_temp_threshold",
    ):
        assert f"{method}(self" in text
    for item in public_objects():
        assert (item.__doc__ or "").strip(), item
        for name, member in vars(item).items() if isinstance(item, type) else []:
            if not name.startswith("_") and callable(member):
                assert (member.__doc__ or "").strip(), f"{item.__name__}.{name}"


def test_the_example_prints_a_line_per_gpu_every_second() -> None:
    watched = subprocess.run(
        [sys.executable, os.path.join(environment("QVN_EXAMPLES"), "watch.py"), "--count", "2"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert watched.returncode == 0, watched.stderr
    lines = watched.stdout.splitlines()
    assert len(lines) == 4
    for line, bus_id in zip(lines, ["0000:03:00.0", "0000:04:00.0"] * 2):
        assert f" {bus_id} " in line
    assert "45 C" in lines[0] and "41 C" in lines[1]
