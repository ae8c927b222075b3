"""Seventeen GPUs and GPUs with limits of their own (seventeen_gpus.py): the
session warns of the GPU the library leaves out, and the setters refuse,
before the library is called, what a GPU's own limits exclude."""

from __future__ import annotations

import subprocess
import sys
import warnings
from typing import Any, Optional, Tuple

import pytest

import qvnml
from qvnml import Field

NOTICE = "qvnml: 17 GPUs on the bus, 16 read: 1 not listed (the library reads at most 16)"


def test_opening_the_session_warns_of_the_gpu_left_out() -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with qvnml.Session() as session:
            bus_ids = [gpu.bus_id for gpu in session.gpus()]
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [NOTICE]
    assert bus_ids == [f"0000:{3 + card:02x}:00.0" for card in range(16)]


def test_a_program_shows_the_warning_on_standard_error() -> None:
    program = "import qvnml\nwith qvnml.Session() as session:\n    print(session.count())\n"
    result = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, timeout=60
    )
    assert (result.returncode, result.stdout) == (0, "16\n")
    assert NOTICE in result.stderr
    assert len(result.stderr.splitlines()) == 2  # the warning and its source line


def test_an_out_of_band_scan_warns_of_the_gpu_left_out() -> None:
    import qvnml.out_of_band

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gpus = qvnml.out_of_band.scan()
        locations = [gpu.snapshot.bus_id for gpu in gpus]
        qvnml.shutdown()
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [NOTICE]
    assert locations == [f"0000:{3 + card:02x}:00.0" for card in range(16)]


# GPU, setter, argument, the field that reads it back, and the range of the
# refusal (None: written).
OWN_LIMITS = [
    (0, "set_fan_pwm", 2199, Field.FAN_PWM, "2200 RPM to 4800 RPM"),
    (0, "set_fan_pwm", 4801, Field.FAN_PWM, "2200 RPM to 4800 RPM"),
    (0, "set_fan_pwm", 2200, Field.FAN_PWM, None),
    (0, "set_fan_pwm", 4800, Field.FAN_PWM, None),
    (1, "set_fan_pwm", 1949, Field.FAN_PWM, "1950 RPM to 5998 RPM"),
    (1, "set_fan_pwm", 5999, Field.FAN_PWM, "1950 RPM to 5998 RPM"),
    (1, "set_power_cap", 251, Field.POWER_CAP, "1 W to 250 W"),
    (1, "set_power_cap", 250, Field.POWER_CAP, None),
    (0, "set_power_cap", 300, Field.POWER_CAP, None),  # no limit published: the library's
    (0, "set_power_cap", 19999, Field.POWER_CAP, None),
    (0, "set_power_cap", 20000, Field.POWER_CAP, "1 W to 19999 W"),
]


def ids(row: Tuple[Any, ...]) -> str:
    return f"gpu{row[0]}-{row[1]}{row[2]}"


@pytest.mark.parametrize(
    "index, setter, value, field, refused", OWN_LIMITS, ids=[ids(row) for row in OWN_LIMITS]
)
def test_a_gpus_own_limits_narrow_the_librarys_range(
    index: int, setter: str, value: int, field: Field, refused: Optional[str]
) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        session = qvnml.Session().open()
    with session:
        gpu = session.gpu(index)
        before = gpu.fields(field)[field]
        if refused is None:
            getattr(gpu, setter)(value)
            assert gpu.fields(field)[field] == value
            return
        with pytest.raises(ValueError) as raised:
            getattr(gpu, setter)(value)
        assert str(raised.value).endswith(f"is outside {refused} on the GPU at {gpu.bus_id}")
        assert gpu.fields(field)[field] == before
