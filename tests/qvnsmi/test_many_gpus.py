"""More GPUs on the bus than the library reads: every mode of qvnsmi says on
standard error how many it leaves out, and its standard output still parses."""
import copy
import json

import pytest

from conftest import copy_gpu, run

NOTICE = "qvnsmi: 17 GPUs on the bus, 16 read: 1 not shown (the library reads at most 16)\n"


def bus_id(card):
    return "0000:%02x:00.0" % (3 + card)


def many_gpus(scenario, cards, bound=True):
    """The built-in machine with CARDS GPUs of the maker, cards and bus
    functions alike (bound to the driver, or not: a GPU the driver left)."""
    devices = scenario["pci"]["devices"]
    template = next(d for d in devices if d["location"] == bus_id(0))
    for card in range(2, cards):
        copy_gpu(scenario, 1, card=card, bus=3 + card)
        device = copy.deepcopy(template)
        device["location"] = bus_id(card)
        device["bar4"]["base"] = "0x%016x" % (0xe0000000 + ((3 + card) << 24))
        if not bound:
            device.pop("driver")
        devices.append(device)
    return scenario


# Every mode, and what its standard output must be made of.
MODES = [
    ("summary", []),
    ("report", ["-q"]),
    ("csv", ["--query-gpu=index,pci.bus_id", "--format=csv,noheader"]),
    ("json", ["--json"]),
    ("dmon", ["dmon", "-c", "1"]),
    ("version", ["--version"]),
    ("one gpu", ["-i", "15", "--query-gpu=pci.bus_id", "--format=csv,noheader"]),
    ("loop", ["--query-gpu=index", "--format=csv,noheader", "-l", "0.05", "--count", "2"]),
    ("out of band", ["--oob"]),
    ("out of band json", ["--oob", "--json"]),
]


@pytest.fixture
def seventeen(default_scenario, write_scenario):
    return write_scenario(many_gpus(default_scenario, 17))


@pytest.mark.parametrize("args", [m[1] for m in MODES], ids=[m[0] for m in MODES])
def test_every_mode_names_the_gpus_it_leaves_out(seventeen, args):
    result = run(args, scenario=seventeen)
    assert result.returncode == 0, result.stderr
    assert result.stderr == NOTICE


def test_out_of_band_counts_every_display_function_of_the_maker(default_scenario,
                                                                 write_scenario):
    # The driver took none of them: out-of-band reads them all the same.
    scenario = write_scenario(many_gpus(default_scenario, 17, bound=False))
    result = run(["--oob", "--json"], scenario=scenario)
    assert result.returncode == 0, result.stderr
    assert result.stderr == NOTICE
    assert len(json.loads(result.stdout)["gpus"]) == 16


def test_the_outputs_hold_the_sixteen_read(seventeen):
    csv = run(["--query-gpu=index,pci.bus_id", "--format=csv,noheader"], scenario=seventeen)
    assert csv.stdout.splitlines() == ["%d, %s" % (i, bus_id(i)) for i in range(16)]
    document = json.loads(run(["--json"], scenario=seventeen).stdout)
    assert [gpu["pci"]["bus_id"] for gpu in document["gpus"]] == [bus_id(i) for i in range(16)]


def test_a_setting_names_them_too(seventeen):
    result = run(["--set-power-cap", "120", "-i", "0"], scenario=seventeen)
    assert result.returncode == 0, result.stderr
    assert result.stderr == NOTICE


@pytest.mark.parametrize("cards,bound", [(16, True), (2, True), (17, False)],
                         ids=["sixteen", "two", "seventeen cards, not all taken by the driver"])
def test_nothing_is_said_when_the_library_reads_every_gpu_it_can(
        default_scenario, write_scenario, cards, bound):
    scenario = write_scenario(many_gpus(default_scenario, cards, bound=bound))
    result = run(["--query-gpu=index", "--format=csv,noheader"], scenario=scenario)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
