"""-i: GPUs by index and by every form of their PCI bus id."""
import json

import pytest

from conftest import run


def chosen(ids):
    result = run(["--json", "-i", ids])
    assert result.returncode == 0, result.stderr
    return [gpu["pci"]["bus_id"] for gpu in json.loads(result.stdout)["gpus"]]


@pytest.mark.parametrize("ids,expected", [
    ("1", ["0000:04:00.0"]),
    ("1,0", ["0000:04:00.0", "0000:03:00.0"]),
    ("0,0", ["0000:03:00.0"]),
    ("0000:04:00.0", ["0000:04:00.0"]),
    ("04:00.0", ["0000:04:00.0"]),
    ("00000000:04:00.0", ["0000:04:00.0"]),
    ("0000:03:00.0, 4:0.0", ["0000:03:00.0", "0000:04:00.0"]),
])
def test_gpus_by_index_and_bus_id(ids, expected):
    assert chosen(ids) == expected


def test_bus_ids_in_upper_and_lower_case(default_scenario, write_scenario):
    # A machine whose bus numbers hold hex letters, written by the driver in
    # upper case.
    scenario = default_scenario
    scenario["gpus"][1]["nodes"]["qvn_dbdf"] = "000A:AF:1E.3"
    path = write_scenario(scenario)
    for form in ("000a:af:1e.3", "000A:AF:1E.3", "000a:AF:1e.3"):
        result = run(["--query-gpu=index,pci.bus_id", "--format=csv,noheader", "-i", form],
                     scenario=path)
        assert result.stdout == "1, 000A:AF:1E.3\n", form
    # Without the domain, the bus id names domain 0: not this GPU.
    assert run(["-i", "af:1e.3"], scenario=path).returncode == 3


@pytest.mark.parametrize("ids,status,message", [
    ("2", 3, "no GPU with index 2 (there are 2 GPUs, from index 0)"),
    ("0000:05:00.0", 3, "no GPU with PCI bus id 0000:05:00.0"),
    ("0,05:00.0", 3, "no GPU with PCI bus id 05:00.0"),
    ("gpu0", 2, "'gpu0' is neither a GPU index nor a PCI bus id"),
    ("0000:04:00.9", 2, "neither a GPU index nor a PCI bus id"),
])
def test_no_such_gpu_says_which(ids, status, message):
    result = run(["-i", ids])
    assert result.returncode == status
    assert result.stdout == ""
    assert message in result.stderr


def test_no_gpu_at_all(default_scenario, write_scenario):
    scenario = default_scenario
    scenario["gpus"] = []
    result = run([], scenario=write_scenario(scenario))
    assert result.returncode == 3
    assert result.stderr == "qvnsmi: no GPU found (is the qvngpu driver loaded?)\n"
