"""Out-of-band access on the built-in scenario: the snapshot, the live
readings and the query, against the scenario's PCI bus and BAR4 values."""

from __future__ import annotations

import sys
from typing import Any, Dict, List

import pytest

import qvnml
import qvnml.out_of_band as oob
from qvnml import InvalidArgument

# The firmware's codes, as the board window gives them.
FREQUENCIES = {5: 1000.0, 7: 1100.0, 9: 1200.0, 11: 1300.0, 13: 1400.0, 14: 1500.0}
NDF_FREQUENCIES = {0: 1600.0, 1: 1500.0}
MEMORY_CLOCKS = {0: 1000.0, 1: 1500.0, 2: 1750.0, 3: 1900.0, 4: 2000.0}
VOLTAGES = {83: 760, 89: 800, 96: 840, 103: 880, 115: 960, 121: 1000, 140: 1120}
DESIGNERS = {0: "QVN", 1: "Pelmora", 2: "Saltreeve"}
VERSIONS = {0: "A0"}


def number(value: Any) -> int:
    return int(value, 0) if isinstance(value, str) else int(value)


def firmware_gpus(scenario: Dict[str, Any]) -> List[Dict[str, Any]]:
    return [device for device in scenario["pci"]["devices"] if "board" in device]


def expected_snapshot(device: Dict[str, Any]) -> oob.Snapshot:
    board = device["board"]
    word = number(board["fw_version"])
    return oob.Snapshot(
        bus_id=device["location"],
        device_id=number(device["device"]),
        name=f"{DESIGNERS[board['designer']]} TARVO {VERSIONS[board['version']]}",
        vbios_version=device["firmware"]["vbios_version"],
        fw_version=f"v{word >> 24:x}.{(word >> 16) & 0xFF:x}.{word & 0xFFFF:x}",
        clocks=qvnml.Clocks(
            graphics=FREQUENCIES.get(board["frequency_index"], 0.0),
            memory=MEMORY_CLOCKS[board["memory_clock_index"]],
            acpu=float(board["acpu_freq"]),
            cmcu=float(board["cmcu_freq"]),
            ndf=NDF_FREQUENCIES[board["ndf_index"]],
        ),
        memory_total=number(board["memory_total"]),
    )


def test_the_snapshot_and_readings_are_the_firmwares(scenario: Dict[str, Any]) -> None:
    gpus = oob.scan()
    devices = firmware_gpus(scenario)
    assert [gpu.index for gpu in gpus] == list(range(len(devices)))
    for gpu, device in zip(gpus, devices):
        assert gpu.snapshot == expected_snapshot(device)
        assert (gpu.voltage(), gpu.temperature(), gpu.fan_speed()) == (
            VOLTAGES[device["board"]["voltage_code"]],
            device["firmware"]["temperature"],
            device["cmcu"]["fan_speed"],
        )


def test_the_query_holds_the_snapshot_and_the_readings(scenario: Dict[str, Any]) -> None:
    for gpu, device in zip(oob.scan(), firmware_gpus(scenario)):
        snapshot = expected_snapshot(device)
        query = gpu.query()
        domain, bus, rest = device["location"].split(":")
        slot, function = rest.split(".")
        assert query == oob.OutOfBandQuery(
            gddr_phys_freq=int(snapshot.clocks.memory or 0),
            gfx_freq=int(snapshot.clocks.graphics or 0),
            acpu_freq=int(snapshot.clocks.acpu or 0),
            cmcu_freq=int(snapshot.clocks.cmcu or 0),
            ndf_freq=int(snapshot.clocks.ndf or 0),
            name=snapshot.name,
            vbios_version=snapshot.vbios_version[:19],
            fw_ver=snapshot.fw_version[:9],
            pci_domain=int(domain, 16),
            pci_bus=int(bus, 16),
            pci_device=int(slot, 16),
            pci_function=int(function, 16),
            pci_device_id=snapshot.device_id,
            fb_total=snapshot.memory_total,
            temp_input=device["firmware"]["temperature"],
            power_voltage=VOLTAGES[device["board"]["voltage_code"]],
            fan_speed=device["cmcu"]["fan_speed"],
        )


def test_a_new_scan_or_a_shutdown_ends_the_gpus_of_a_scan() -> None:
    first = oob.scan()[0]
    second = oob.scan()[0]
    with pytest.raises(InvalidArgument):
        first.temperature()
    assert repr(first) == "<OutOfBandGpu 0 of an earlier scan>"
    assert second.snapshot.bus_id == "0000:03:00.0"
    with qvnml.Session():
        pass
    with pytest.raises(InvalidArgument):
        second.snapshot


def test_a_scan_leaves_the_in_band_session_open() -> None:
    with qvnml.Session() as session:
        gpus = session.gpus()
        found = oob.scan()
        assert [gpu.snapshot.bus_id for gpu in found] == ["0000:03:00.0", "0000:04:00.0"]
        # The session's GPUs keep their places: both ways of reading work
        # side by side, each on its own GPUs.
        assert session.is_open
        assert [gpu.bus_id for gpu in session.gpus()] == ["0000:03:00.0", "0000:04:00.0"]
        assert gpus[1].temperature().gpu == 41
        assert found[1].temperature() == 41
        assert oob.scan()[0].snapshot.name == "QVN TARVO A0"
        assert gpus[0].name == session.gpu(0).name
    # Closing the session shut the library down: the scan's GPUs are gone
    # with it, and a new session finds the GPUs in-band again.
    with pytest.raises(InvalidArgument):
        found[0].snapshot
    with qvnml.Session() as again:
        assert [gpu.bus_id for gpu in again.gpus()] == ["0000:03:00.0", "0000:04:00.0"]
        assert again.gpu(1).temperature().gpu == 41


def test_scan_console_lines(capfd: pytest.CaptureFixture[str]) -> None:
    oob.scan()
    assert capfd.readouterr().out == ""
    oob.scan(console=sys.stdout)  # the last GPU found has its driver bound
    oob.scan()  # the setting stays
    oob.scan(console=None)
    assert capfd.readouterr().out == "PCI device driver is loaded.\n" * 2
