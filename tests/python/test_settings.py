"""The setters as root (built-in scenario): what they write, and the values
they refuse before the library is called. The setters with the driver's
waits (the voltage, the thresholds) are marked slow."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any, Tuple

import pytest

import qvnml
from qvnml import Field


# Setter, argument, the field that reads it back, and the value it then holds.
WRITES = [
    ("set_gfx_clock", (1200,), Field.CLOCK_GFX, 1_200_000_000),
    ("set_gfx_clock", (50,), Field.CLOCK_GFX, 50_000_000),
    ("set_gfx_clock", (1500,), Field.CLOCK_GFX, 1_500_000_000),
    ("set_power_cap", (1,), Field.POWER_CAP, 1),
    # The built-in GPUs publish power1_cap_max, 250 W (the library's range
    # alone, to 19999 W, in test_seventeen_gpus.py).
    ("set_power_cap", (250,), Field.POWER_CAP, 250),
    ("set_fan_pwm", (1950,), Field.FAN_PWM, 1950),
    ("set_fan_pwm", (5998,), Field.FAN_PWM, 5998),
    ("set_temp_mode", (0,), Field.TEMP_CTRL_MODE, 0),
]

SLOW_WRITES = [
    ("set_voltage", (761,), Field.VOLTAGE, 761),
    ("set_voltage", (879,), Field.VOLTAGE, 879),
    ("set_temp_threshold", ("min", 12), Field.TEMP_MIN, 12),
    ("set_temp_threshold", ("max", 80), Field.TEMP_MAX, 80),
    ("set_temp_threshold", ("crit", 99), Field.TEMP_CRIT, 99),
]

# Setter, argument and the exception raised before anything is written.
REFUSALS = [
    ("set_gfx_clock", (0,), ValueError),
    ("set_gfx_clock", (1525,), ValueError),
    ("set_gfx_clock", (1550,), ValueError),
    ("set_gfx_clock", (-50,), ValueError),
    ("set_gfx_clock", (1200.0,), TypeError),
    ("set_power_cap", (0,), ValueError),
    ("set_power_cap", (251,), ValueError),
    ("set_power_cap", (20000,), ValueError),
    ("set_voltage", (760,), ValueError),
    ("set_voltage", (880,), ValueError),
    ("set_fan_pwm", (1949,), ValueError),
    ("set_fan_pwm", (5999,), ValueError),
    ("set_fan_pwm", ("3000",), TypeError),
    ("set_temp_mode", (2,), ValueError),
    ("set_temp_mode", (-1,), ValueError),
    ("set_temp_threshold", ("min", 10000), ValueError),
    ("set_temp_threshold", ("crit", -1), ValueError),
    ("set_temp_threshold", ("highest", 50), ValueError),
    # A bool is an int to Python, never a setting's value.
    ("set_power_cap", (True,), TypeError),
    ("set_temp_mode", (False,), TypeError),
    ("set_temp_threshold", ("max", True), TypeError),
]


def ids(row: Tuple[Any, ...]) -> str:
    return f"{row[0]}{row[1]}"


def write_and_read_back(
    session: qvnml.Session, setter: str, arguments: Tuple[Any, ...], field: Field
) -> Any:
    gpu = session.gpu(1)
    other = session.gpu(0).fields(field)
    getattr(gpu, setter)(*arguments)
    assert session.gpu(0).fields(field) == other, "the other GPU keeps its value"
    return gpu.fields(field)[field]


@pytest.mark.parametrize("setter, arguments, field, held", WRITES, ids=[ids(row) for row in WRITES])
def test_a_setter_writes_its_value(
    session: qvnml.Session, setter: str, arguments: Tuple[Any, ...], field: Field, held: int
) -> None:
    assert write_and_read_back(session, setter, arguments, field) == held


@pytest.mark.slow
@pytest.mark.parametrize(
    "setter, arguments, field, held", SLOW_WRITES, ids=[ids(row) for row in SLOW_WRITES]
)
def test_a_waiting_setter_writes_its_value(
    session: qvnml.Session, setter: str, arguments: Tuple[Any, ...], field: Field, held: int
) -> None:
    assert write_and_read_back(session, setter, arguments, field) == held
    assert session.gpu(1).fields(Field.TEMP_CTRL_MODE)[Field.TEMP_CTRL_MODE] == 1


@pytest.mark.parametrize("setter, arguments, error", REFUSALS, ids=[ids(row) for row in REFUSALS])
def test_a_value_out_of_range_is_refused_before_the_library(
    tmp_path: Path,
    capfd: pytest.CaptureFixture[str],
    setter: str,
    arguments: Tuple[Any, ...],
    error: type,
) -> None:
    # The library would trace the call (the clock and temperature setters)
    # or print a warning (the voltage setter): a refusal shows neither.
    log = tmp_path / "trace.log"
    with qvnml.Session(console=sys.stdout, trace_log=log) as session:
        gpu = session.gpu(0)
        before = gpu.fields()
        traced = log.read_text()
        with pytest.raises(error):
            getattr(gpu, setter)(*arguments)
        assert log.read_text() == traced
        assert gpu.fields() == before
    assert capfd.readouterr().out == ""


@pytest.mark.slow
def test_a_threshold_leaves_temperature_control_off_when_it_was(
    session: qvnml.Session, caplog: pytest.LogCaptureFixture
) -> None:
    gpu = session.gpu(1)
    gpu.set_temp_mode(0)
    try:
        with caplog.at_level("INFO", logger="qvnml"):
            assert gpu.set_temp_threshold("max", 81) is True
        assert gpu.fields(Field.TEMP_MAX, Field.TEMP_CTRL_MODE) == {
            Field.TEMP_MAX: 81,
            Field.TEMP_CTRL_MODE: 0,
        }
        assert "temperature control mode set back to 0" in caplog.text
    finally:
        gpu.set_temp_mode(1)
    assert gpu.set_temp_threshold("max", 82) is False
    assert gpu.fields(Field.TEMP_CTRL_MODE)[Field.TEMP_CTRL_MODE] == 1
