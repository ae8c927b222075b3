"""Every reading of every GPU against the scenario's values, as root: the
identity, the field values, the dataclasses, the processes and the query.
Runs on the built-in scenario and on the five-GPU one."""

from __future__ import annotations

import os
from typing import Any, Dict, List

import pytest

import machine
import qvnml
from qvnml import Field, QvnmlError


def process_name(pid: int) -> str:
    with open(f"/proc/{pid}/status", encoding="utf-8") as status:
        return status.readline().split(":", 1)[1].strip()


@pytest.fixture
def pairs(session: qvnml.Session, scenario: Dict[str, Any]) -> List[Any]:
    """Each GPU of the session with its description in the scenario."""
    described = machine.gpus(scenario)
    gpus = session.gpus()
    assert len(gpus) == len(described)
    return list(zip(gpus, described))


def test_identity_is_the_drivers(pairs: List[Any]) -> None:
    for index, (gpu, described) in enumerate(pairs):
        assert (gpu.index, gpu.name, gpu.bus_id, gpu.uuid, gpu.serial) == (
            index,
            described.name,
            described.bus_id,
            described.chip_id[:11],
            described.chip_id,
        )


def test_every_field_value_as_the_scenario_gives_it(pairs: List[Any]) -> None:
    for gpu, described in pairs:
        values = gpu.fields()
        assert list(values) == list(Field)
        assert {
            field: machine.outcome(value) for field, value in values.items()
        } == machine.expected_fields(described, root=True), f"GPU {gpu.index}"


def test_field_errors_carry_status_and_field(pairs: List[Any]) -> None:
    for gpu, described in pairs:
        for field, value in gpu.fields().items():
            if isinstance(value, QvnmlError):
                assert value.status != qvnml.capi.QVNML_SUCCESS
                assert str(value) == f"{qvnml.error_string(value.status)}: {field.name}"


def test_fields_asked_by_name_or_number_once_each(pairs: List[Any]) -> None:
    gpu, described = pairs[0]
    expected = machine.expected_fields(described, root=True)
    values = gpu.fields(Field.FAN_SPEED, 0, Field.FAN_SPEED)
    assert values == {
        Field.FAN_SPEED: expected[Field.FAN_SPEED],
        Field.TEMP_INPUT: expected[Field.TEMP_INPUT],
    }
    with pytest.raises(ValueError):
        gpu.fields(qvnml.capi.QVNML_FI_COUNT)


@pytest.mark.parametrize("reading", sorted(machine.READINGS))
def test_each_reading_in_clear_units(pairs: List[Any], reading: str) -> None:
    for gpu, described in pairs:
        expected = machine.expected_reading(reading, machine.expected_fields(described, root=True))
        got = getattr(gpu, reading)()
        assert got == expected, f"GPU {gpu.index}"
        with pytest.raises(AttributeError):
            setattr(got, next(iter(vars(got))), 0)  # frozen


def test_processes_largest_first_with_whole_names(
    pairs: List[Any], scenario: Dict[str, Any]
) -> None:
    # Each GPU's own DRM node answers with its own processes.
    for gpu, described in pairs:
        if not machine.has_statistics(scenario, described.card):
            continue
        listed = machine.statistics(scenario, described.card)["processes"]
        expected = sorted(
            (
                qvnml.Process(
                    pid=os.getpid() if entry["pid"] == "caller" else entry["pid"],
                    name=process_name(os.getpid() if entry["pid"] == "caller" else entry["pid"]),
                    gpu_memory=entry["counters"]["MemoryUsageAllocGPUMemLMA"],
                    total_memory=entry["counters"]["MemoryUsageTotal"],
                )
                for entry in listed
            ),
            key=lambda process: (-process.total_memory, process.pid),
        )
        assert gpu.processes() == expected, f"GPU {gpu.index}"


def test_query_holds_the_readings_and_the_statistics(
    pairs: List[Any], scenario: Dict[str, Any]
) -> None:
    # The query's statistics and processes are those of /dev/dri/card0,
    # whichever GPU it is asked for.
    assert machine.has_statistics(scenario, 0)
    words = machine.statistics(scenario, 0)["gpu"]
    top = pairs[0][0].processes()[:5]
    for gpu, described in pairs:
        values = machine.expected_fields(described, root=True)
        query = gpu.query()
        assert (
            query.name,
            query.uuid,
            query.serial,
            query.vbios_version,
            query.fw_ver,
            query.minor_number,
            query.bus_id,
        ) == (
            described.name,
            described.chip_id[:9],
            described.chip_id[:9],
            (described.hwmon("qvn_vbios") or "")[:19],
            (described.hwmon("qvn_fw_ver") or "")[:9],
            described.card,
            described.bus_id,
        )
        assert (query.gfx_freq, query.temp_input, query.fan_speed, query.display_connected) == (
            values[Field.CLOCK_GFX],
            values[Field.TEMP_INPUT],
            values[Field.FAN_SPEED],
            values[Field.DISPLAY_CONNECTED] == 1,
        )
        event = machine.number(described.hwmon("qvn_pcie_event"))
        assert isinstance(event, int)
        assert (query.pcie_event, query.pcie_event_bits) == (
            event,
            tuple((event >> bit) & 1 for bit in range(6)),
        )
        assert (query.valid, query.gpu_stat_active, query.dmos_stat_idle) == (
            words["bValid"],
            words["GpuStatActive"],
            tuple(words["DMOSStatIdle"]),
        )
        assert [(p.pid, p.total_memory) for p in query.processes] == [
            (p.pid, p.total_memory) for p in top
        ]
        assert [p.name for p in query.processes] == [p.name.split(" ")[0] for p in top]


def test_a_snapshot_holds_every_reading_of_its_own_gpu(pairs: List[Any]) -> None:
    for gpu, described in pairs:
        expected = machine.expected_fields(described, root=os.geteuid() == 0)
        snapshot = gpu.snapshot()
        assert (snapshot.index, snapshot.name, snapshot.bus_id) == (
            gpu.index,
            described.name,
            described.bus_id,
        )
        # The identity texts whole: the serial is the chip id, not cut.
        assert snapshot.serial == described.chip_id
        for name in machine.READINGS:
            assert getattr(snapshot, name) == machine.expected_reading(name, expected), name
        # Each missing value is None, with its reason; nothing reads 0.
        missing = {
            f"{name}.{attribute}": expected[field]
            for name, (_, attributes) in machine.READINGS.items()
            for attribute, field in attributes.items()
            if not isinstance(expected[field], int)
        }
        assert {
            key: type(error) for key, error in snapshot.reasons.items() if key in missing
        } == missing
        processes = gpu.processes() if "processes" not in snapshot.reasons else None
        assert snapshot.processes == (None if processes is None else tuple(processes))
        with pytest.raises(AttributeError):
            setattr(snapshot, "index", 5)
