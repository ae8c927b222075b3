"""Five GPUs (made by five_gpus.py): every GPU is reached, by index and by bus id,
each with its own values; GPU 4 lacks a few of its driver's nodes.
(test_readings.py compares every reading of all five as well.)"""

from __future__ import annotations

from typing import Any, Dict

import pytest

import machine
import qvnml
import qvnml.out_of_band
from qvnml import Field, NotSupported, QvnmlError, capi


def test_every_gpu_in_card_order(session: qvnml.Session, scenario: Dict[str, Any]) -> None:
    described = machine.gpus(scenario)
    assert session.count() == 5
    assert [(gpu.index, gpu.bus_id, gpu.temperature().gpu) for gpu in session.gpus()] == [
        (index, gpu.bus_id, 40 + index) for index, gpu in enumerate(described)
    ]


@pytest.mark.parametrize(
    "bus_id, index",
    [
        ("0000:c1:00.0", 4),
        ("C1:00.0", 4),
        ("0000:C1:00.0", 4),
        ("0001:81:00.0", 3),
        ("0000:0A:00.0", 2),
    ],
)
def test_any_gpu_by_bus_id(session: qvnml.Session, bus_id: str, index: int) -> None:
    gpu = session.gpu(bus_id)
    assert (gpu.index, gpu.bus_id) == (index, session.gpu(index).bus_id)


def test_a_domain_other_than_0_needs_its_domain(session: qvnml.Session) -> None:
    with pytest.raises(qvnml.NotFound):
        session.gpu("81:00.0")


def test_the_first_two_are_the_registrys(session: qvnml.Session) -> None:
    library = qvnml.load_library()
    registry = capi.registry(library)
    assert registry.device_count == 2
    for index in (0, 1):
        gpu = session.gpu(index)
        assert (registry.devices[index].bus_id.decode(), registry.devices[index].name.decode()) == (
            gpu.bus_id,
            gpu.name,
        )


def test_what_gpu_4_lacks(session: qvnml.Session) -> None:
    gpu = session.gpu(4)
    values = gpu.fields(Field.TEMP_GDDR, Field.TEMP_HIGHEST, Field.MEM_FB_TOTAL, Field.UTIL_GPU)
    assert [type(value) for value in values.values()] == [
        NotSupported,
        QvnmlError,
        NotSupported,
        NotSupported,
    ]
    assert values[Field.TEMP_HIGHEST].status == capi.QVNML_ERROR_FAILED  # type: ignore[union-attr]
    temperature = gpu.temperature()
    assert (temperature.gpu, temperature.memory, temperature.highest) == (44, None, None)
    with pytest.raises(NotSupported):
        gpu.processes()


def test_a_write_the_driver_refuses_is_an_error(session: qvnml.Session) -> None:
    with pytest.raises(QvnmlError) as raised:
        session.gpu(4).set_power_cap(200)
    assert (type(raised.value), raised.value.status) == (QvnmlError, capi.QVNML_ERROR_FAILED)
    assert session.gpu(4).power().cap == 154


def test_memory_and_utilization_per_gpu(session: qvnml.Session) -> None:
    gib = 1024**3
    assert [gpu.memory().used for gpu in session.gpus()] == [
        gib * (1 + index) for index in range(4)
    ] + [None]
    assert [gpu.utilization().gpu for gpu in session.gpus()] == [37, None, None, None, None]


def test_a_scan_that_finds_no_gpu_leaves_the_session(session: qvnml.Session) -> None:
    # This machine has no PCI bus to scan: the registry keeps every GPU.
    fifth = session.gpu(4)
    assert qvnml.out_of_band.scan() == []
    assert session.is_open and session.count() == 5
    assert fifth.temperature().gpu == 44
