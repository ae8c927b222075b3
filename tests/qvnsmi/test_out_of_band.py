"""--oob: the GPUs read from the PCI bus and BAR4, with the kernel driver
bound and without it."""
import csv
import io
import json

import pytest

from conftest import NOBODY, run

FIELDS = ("index,name,pci.bus_id,pci.device_id,vbios_version,fw_version,temperature.gpu,voltage,"
          "fan.speed,clocks.gr,clocks.mem,clocks.acpu,clocks.cmcu,clocks.ndf,memory.total,"
          "utilization.gpu")
# What the scenario's pci section gives: designer 0 and version 0 name the
# board, the firmware word 0x01040066 reads 1.4.102 (its parts in decimal, as in-band), voltage codes 96 and
# 89 are 840 and 800 mV, frequency indexes 7 and 5 are 1.1 and 1 GHz, NDF
# indexes 0 and 1 are 1.6 and 1.5 GHz, memory clock index 2 is 1750 MHz.
EXPECTED = [
    ["0", "QVN TARVO A0", "0000:03:00.0", "0x0a17", "TARVO-A0-1.03.07", "1.4.102", "45", "840",
     "2400", "1100", "1750", "1000", "800", "1600", "16384", "[Not Supported]"],
    ["1", "QVN TARVO A0", "0000:04:00.0", "0x0a17", "TARVO-A0-1.03.07", "1.4.102", "41", "800",
     "2100", "1000", "1750", "1000", "800", "1500", "16384", "[Not Supported]"],
]


@pytest.fixture(params=["bound", "unbound"])
def machine(request, default_scenario, write_scenario):
    scenario = default_scenario
    if request.param == "unbound":
        # No kernel driver: no DRM cards, no driver bound on the bus.
        scenario["gpus"] = []
        for device in scenario["pci"]["devices"]:
            if device.get("driver") == "qvngpu":
                device["driver"] = None
    return request.param, write_scenario(scenario)


def test_csv_gives_the_snapshot_and_live_readings(machine):
    _, scenario = machine
    result = run(["--oob", "--query-gpu=" + FIELDS, "--format=csv,noheader,nounits"],
                 scenario=scenario)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert list(csv.reader(io.StringIO(result.stdout), skipinitialspace=True)) == EXPECTED


def test_json_validates(machine, validate):
    _, scenario = machine
    for args in (["--oob", "--json"], ["--oob", "--json", "-q"]):
        document = validate(json.loads(run(args, scenario=scenario).stdout))
        assert document["out_of_band"] is True
        assert document["driver_version"] is None
        gpu = document["gpus"][1]
        assert (gpu["temperature"]["gpu"], gpu["voltage"], gpu["fan"]["speed"]) == (41, 800, 2100)
        assert gpu["pci"]["device_id"] == 0x0a17
        assert document["processes"] == []


def test_table_shows_the_firmware_values(machine):
    state, scenario = machine
    result = run(["--oob"], scenario=scenario)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[7:10] == [
        "|   0  QVN TARVO A0             | 0000:03:00.0  0x0a17 | TARVO-A0-1.03.07     |",
        "| 2400RPM    45C          840mV | 1100MHz      1750MHz | 1.4.102     16384MiB |",
        "| 1000MHz      800MHz   1600MHz |                      |                      |",
    ]
    if state == "unbound":
        # In-band there is nothing to see.
        assert run([], scenario=scenario).returncode == 3


@pytest.mark.parametrize("bus_id", ["04:00.0", "0000:04:00.0", "00000000:04:00.0"])
def test_a_gpu_chosen_by_bus_id(machine, bus_id):
    _, scenario = machine
    result = run(["--oob", "-i", bus_id, "--query-gpu=index,pci.bus_id",
                  "--format=csv,noheader"], scenario=scenario)
    assert result.stdout == "1, 0000:04:00.0\n"


def test_a_bus_id_of_no_gpu(machine):
    _, scenario = machine
    result = run(["--oob", "-i", "0000:05:00.0"], scenario=scenario)
    assert (result.returncode, result.stdout) == (3, "")
    assert result.stderr == "qvnsmi: no GPU with PCI bus id 0000:05:00.0\n"


def test_the_man_page_names_the_marker_that_out_of_band_prints(machine):
    import os
    from conftest import DOCS
    _, scenario = machine
    result = run(["--oob", "--query-gpu=utilization.gpu", "--format=csv,noheader"],
                 scenario=scenario)
    marker = result.stdout.splitlines()[0]
    assert marker == "[Not Supported]"
    with open(os.path.join(DOCS, "qvnsmi.1")) as f:
        man = f.read().replace("\\-", "-")
    oob = man[man.index(".B --oob\n"):]
    oob = oob[:oob.index(".TP")]
    assert "fields that the firmware does not give are\n.BR %s ." % marker in oob
def test_every_gpu_on_the_bus_in_bus_order(machine, default_scenario, write_scenario):
    """Past the registry's two: a third GPU, listed first on the bus."""
    scenario = default_scenario  # as the machine fixture made it
    devices = scenario["pci"]["devices"]
    third = dict(devices[4], location="0000:05:00.0", driver=None)
    third["firmware"] = dict(third["firmware"], temperature=39)
    devices.insert(0, third)
    result = run(["--oob", "--query-gpu=index,pci.bus_id,temperature.gpu",
                  "--format=csv,noheader,nounits"], scenario=write_scenario(scenario))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0, 0000:03:00.0, 45\n1, 0000:04:00.0, 41\n2, 0000:05:00.0, 39\n"
    table = run(["--oob"], scenario=write_scenario(scenario)).stdout
    assert "|   2  QVN TARVO A0             | 0000:05:00.0  0x0a17 |" in table


def test_a_normal_user_sees_the_location_and_what_needs_root(machine):
    _, scenario = machine
    result = run(["--oob", "--query-gpu=index,pci.bus_id,pci.device_id,name,temperature.gpu",
                  "--format=csv,noheader"], scenario=scenario, user=NOBODY)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "0, 0000:03:00.0, 0x0a17, [Insufficient Permissions], [Insufficient Permissions]",
        "1, 0000:04:00.0, 0x0a17, [Insufficient Permissions], [Insufficient Permissions]",
    ]
    gpu = json.loads(run(["--oob", "--json"], scenario=scenario, user=NOBODY).stdout)["gpus"][0]
    assert gpu["pci"] == {"bus_id": "0000:03:00.0", "device_id": 0x0a17}
    assert set(gpu["unavailable"].values()) == {"no_permission"}
    chosen = run(["--oob", "-i", "04:00.0", "--query-gpu=index", "--format=csv,noheader"],
                 scenario=scenario, user=NOBODY)
    assert chosen.stdout == "1\n"
