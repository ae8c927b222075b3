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
    ("0000:04:00.0", ["0000:04:00.0"]),
    ("04:00.0", ["0000:04:00.0"]),
    ("00000000:04:00.0", ["0000:04:00.0"]),
    ("0000:03:00.0, 04:00.0", ["0000:03:00.0", "0000:04:00.0"]),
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
    ("0000:04:00.1", 3, "no GPU with PCI bus id 0000:04:00.1"),
    # No PCI slot has a device above 0x1f or a function above 7.
    ("0000:04:00.9", 2, "'0000:04:00.9' is neither a GPU index nor a PCI bus id"),
    ("ffff:ff:ff.f", 2, "'ffff:ff:ff.f' is neither a GPU index nor a PCI bus id"),
    ("0000:04:20.0", 2, "'0000:04:20.0' is neither a GPU index nor a PCI bus id"),
    ("04:1f.7", 3, "no GPU with PCI bus id 04:1f.7"),
    # An empty list, an empty item, or a GPU named twice: never every GPU.
    ("", 2, "-i names no GPU (its value is empty)"),
    ("0,,1", 2, "-i has an empty GPU id"),
    ("0,0", 2, "-i names '0' twice"),
    ("0,0000:03:00.0", 2, "-i names GPU 0 twice ('0000:03:00.0' is GPU 0 again)"),
    ("1,04:00.0", 2, "-i names GPU 1 twice ('04:00.0' is GPU 1 again)"),
    # A long argument is quoted by a short prefix.
    ("x" * 5000, 2, "'" + "x" * 37 + "...' is neither a GPU index nor a PCI bus id"),
    ("4:0.0", 2, "'4:0.0' is neither a GPU index nor a PCI bus id"),
    ("0000:04:00", 2, "neither a GPU index nor a PCI bus id"),
    ("0000:04:00.0.0", 2, "neither a GPU index nor a PCI bus id"),
    # An eight-digit domain is narrowed only when it is the same domain.
    ("00010000:04:00.0", 2, "neither a GPU index nor a PCI bus id"),
])
def test_no_such_gpu_says_which(ids, status, message):
    result = run(["-i", ids])
    assert result.returncode == status
    assert result.stdout == ""
    assert message in result.stderr
    assert len(result.stderr) < 200


def test_an_empty_id_with_a_setter_writes_nothing(default_scenario):
    # `-i "$GPU"` with GPU unset: a usage error before any GPU is touched.
    from settings_support import set_and_read
    status, out, err, node_text = set_and_read(["-i", "", "--set-power-cap", "120"],
                                               "power1_cap", gpu=1)
    assert (status, out, node_text) == (2, "", "150")
    assert err == "qvnsmi: -i names no GPU (its value is empty) (see qvnsmi --help)\n"


def test_no_gpu_at_all(default_scenario, write_scenario):
    scenario = default_scenario
    scenario["gpus"] = []
    result = run([], scenario=write_scenario(scenario))
    assert result.returncode == 3
    assert result.stderr == "qvnsmi: no GPU found (is the qvngpu driver loaded?)\n"
