"""As an unprivileged user (built-in scenario, run with qvnsim --user 65534):
the setters refuse with NoPermission, silently, and write nothing; the
root-only readings are None or NoPermission; the others read as for root."""

from __future__ import annotations

import os
from typing import Any, Dict, Tuple

import pytest

import machine
import qvnml
from qvnml import Field, NoPermission, capi


def test_the_run_is_unprivileged() -> None:
    assert os.geteuid() != 0


SETTERS = [
    ("set_gfx_clock", (1200,)),
    ("set_power_cap", (100,)),
    ("set_voltage", (800,)),
    ("set_fan_pwm", (3000,)),
    ("set_temp_mode", (0,)),
    ("set_temp_threshold", ("max", 80)),
]


@pytest.mark.parametrize("setter, arguments", SETTERS, ids=[row[0] for row in SETTERS])
def test_a_setter_needs_root(
    session: qvnml.Session,
    capfd: pytest.CaptureFixture[str],
    setter: str,
    arguments: Tuple[Any, ...],
) -> None:
    gpu = session.gpu(0)
    before = gpu.fields()
    with pytest.raises(NoPermission) as raised:
        getattr(gpu, setter)(*arguments)
    assert raised.value.status == capi.QVNML_ERROR_NO_PERMISSION
    assert str(raised.value).startswith("Insufficient permissions (root required): ")
    assert gpu.fields() == before
    # The library prints "Permission denied!" and a failure line; the
    # session silences them.
    assert capfd.readouterr() == ("", "")


def test_root_only_fields_say_so(session: qvnml.Session, scenario: Dict[str, Any]) -> None:
    for gpu, described in zip(session.gpus(), machine.gpus(scenario)):
        got = {field: machine.outcome(value) for field, value in gpu.fields().items()}
        assert got == machine.expected_fields(described, root=False)


def test_root_only_readings_are_none(session: qvnml.Session, scenario: Dict[str, Any]) -> None:
    gpu = session.gpu(0)
    described = machine.gpus(scenario)[0]
    assert gpu.memory() == qvnml.Memory(
        None, None, None, None, None, None, int(described.hwmon("qvn_gddr_count") or 0)
    )
    assert gpu.utilization() == qvnml.Utilization(None, None, None, None, None)
    assert gpu.temperature().gpu == machine.number(described.hwmon("temp1_input"))


def test_processes_and_query_without_root(session: qvnml.Session) -> None:
    gpu = session.gpu(0)
    assert [process.pid for process in gpu.processes()][0] == os.getpid()
    query = gpu.query()
    assert (query.fb_total, query.sys_total, query.name) == (0, 0, "QVN TARVO A0")


def test_an_out_of_band_scan_says_that_it_needs_root(session: qvnml.Session) -> None:
    import qvnml.out_of_band

    # The bus lists the GPUs to anyone, but their BAR4 windows, which hold
    # everything a scan gives, map for root alone: no GPU with empty texts.
    with pytest.raises(NoPermission, match="needs root"):
        qvnml.out_of_band.scan()
    assert session.is_open and session.gpu(1).bus_id == "0000:04:00.0"


def test_a_snapshot_without_root_has_none_for_what_needs_root(
    session: qvnml.Session, scenario: Dict[str, Any]
) -> None:
    for gpu, described in zip(session.gpus(), machine.gpus(scenario)):
        snapshot = gpu.snapshot()
        expected = machine.expected_fields(described, root=False)
        assert snapshot.memory == machine.expected_reading("memory", expected)
        assert snapshot.memory.used is None and snapshot.utilization.gpu is None
        assert isinstance(snapshot.reasons["memory.used"], NoPermission)
        assert snapshot.name == described.name
