"""A machine of four GPUs with missing, malformed and unreadable nodes and
unreadable debug files: a readable summary with the right reasons, JSON
that validates, CSV that parses."""
import csv
import io
import json
import os
import re

import pytest

from conftest import QVNSMI, copy_gpu, run

STATUS = "/sys/kernel/debug/qvngpu/status"
DUMP = "/sys/kernel/debug/qvngpu/gpu00/debug_dump"


@pytest.fixture
def degraded(default_scenario, write_scenario):
    scenario = default_scenario
    # GPU 0: the driver's debug files cannot be read.
    scenario["files"][STATUS] = {"mode": "0400", "raw": "", "read_error": "EIO"}
    scenario["files"][DUMP] = {"mode": "0400", "raw": "", "open_error": "EACCES"}
    # GPU 1: this driver has no temperature, memory temperature or fan node.
    for node in ("temp1_input", "qvn_gddr_temp", "fan1_input"):
        scenario["gpus"][1]["hwmon_nodes"][node] = None
    # GPU 2: texts where numbers belong, and a name that needs quoting.
    gpu = copy_gpu(scenario, 0, card=2, bus=0x05)
    gpu["nodes"]["qvn_product_name"] = 'QVN "TARVO", A0'
    gpu["hwmon_nodes"].update({"temp1_input": "hot", "power1_average": "", "qvn_gfx_freq_mhz": "N/A"})
    # GPU 3: nodes that cannot be opened or read.
    gpu = copy_gpu(scenario, 1, card=3, bus=0x06)
    gpu["hwmon_nodes"]["fan1_input"] = {"value": "2000", "read_error": "EIO"}
    gpu["hwmon_nodes"]["temp1_input"] = {"value": "40", "open_error": "EACCES"}
    return write_scenario(scenario)


EXPECTED_REASONS = {
    0: {"utilization.gpu": "read_failed", "memory.total": "read_failed",
        "memory.used": "read_failed"},
    1: {"temperature.gpu": "not_supported", "fan.speed": "not_supported",
        "utilization.gpu": "not_supported"},
    2: {"temperature.gpu": "read_failed", "power.draw": "read_failed", "clocks.gr": "read_failed",
        "utilization.gpu": "not_supported", "memory.total": "not_supported",
        "memory.used": "not_supported"},
    3: {"temperature.gpu": "read_failed", "fan.speed": "read_failed",
        "utilization.gpu": "not_supported", "memory.total": "not_supported",
        "memory.used": "not_supported"},
}


def test_json_validates_with_the_reasons(degraded, validate):
    result = run(["--json"], scenario=degraded)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    document = validate(json.loads(result.stdout))
    assert [gpu["index"] for gpu in document["gpus"]] == [0, 1, 2, 3]
    assert document["unavailable"] == {"driver_version": "read_failed"}
    for gpu in document["gpus"]:
        assert gpu["unavailable"] == EXPECTED_REASONS[gpu["index"]], gpu["index"]
    assert document["gpus"][2]["name"] == 'QVN "TARVO", A0'
    assert document["gpus"][3]["clocks"]["gr"] == 1000


def test_full_report_json_validates(degraded, validate):
    result = run(["--json", "-q"], scenario=degraded)
    document = validate(json.loads(result.stdout))
    assert document["gpus"][1]["temperature"]["memory"] is None
    assert document["gpus"][1]["unavailable"]["temperature.memory"] == "not_supported"


def test_summary_footnotes_each_reason_once(degraded):
    result = run([], scenario=degraded)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    for index in range(4):
        assert "|   %d  QVN" % index in out
    notes = out[out.index("\n[1] "):].replace("\n    ", " ").split("\n")[1:-1]
    unreadable = "could not be read (the driver's file is unreadable or malformed)"
    absent = "not provided by the driver for this GPU"
    card0_only = "the driver reports utilisation for the GPU of minor number 0 only"
    by_reason = {note.split(": ")[1]: note for note in notes}
    assert set(by_reason) == {absent, unreadable, card0_only}
    assert len(notes) == 3
    assert "driver_version" in by_reason[unreadable]
    assert "temperature.gpu (GPU 2 3)" in by_reason[unreadable]
    assert "utilization.gpu (GPU 0)" in by_reason[unreadable]
    assert "temperature.gpu (GPU 1)" in by_reason[absent]
    assert "fan.speed (GPU 1)" in by_reason[absent]
    # GPUs 2 and 3 have no debug dump of their own.
    assert "memory.used (GPU 2 3)" in by_reason[absent]
    assert by_reason[card0_only].endswith(": utilization.gpu (GPU 1 2 3)")


def test_csv_parses_with_the_markers(degraded):
    result = run(["--query-gpu=index,name,temperature.gpu,fan.speed,clocks.gr,utilization.gpu",
                  "--format=csv,noheader,nounits"], scenario=degraded)
    rows = list(csv.reader(io.StringIO(result.stdout), skipinitialspace=True))
    assert rows == [
        ["0", "QVN TARVO A0", "45", "2400", "1100", "[N/A]"],
        ["1", "QVN TARVO A0", "[Not Supported]", "[Not Supported]", "1000", "[Not Supported]"],
        ["2", 'QVN "TARVO", A0', "[N/A]", "2400", "[N/A]", "[Not Supported]"],
        ["3", "QVN TARVO A0", "[N/A]", "[N/A]", "1000", "[Not Supported]"],
    ]


# Product names a driver may hold, as CSV shows them: each GPU stays one
# line (control characters, line ends among them, become '?'), blanks at
# the ends are kept by quoting. JSON gives the text exactly.
NAMES = [
    ("QVN\nTARVO\r\nA0", "QVN?TARVO??A0"),
    ("QVN\x1b[31m\tA0\x7f", "QVN?[31m?A0?"),
    (" QVN TARVO A0 ", " QVN TARVO A0 "),
]


@pytest.mark.parametrize("name,shown", NAMES, ids=["line_ends", "controls", "blanks"])
def test_a_driver_text_never_breaks_csv_or_json(default_scenario, write_scenario, validate, name,
                                               shown):
    default_scenario["gpus"][0]["nodes"]["qvn_product_name"] = name
    path = write_scenario(default_scenario)
    result = run(["--query-gpu=index,name,pci.bus_id", "--format=csv,noheader"], scenario=path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("\n") == 2 and "\r" not in result.stdout
    assert list(csv.reader(io.StringIO(result.stdout), skipinitialspace=True)) == [
        ["0", shown, "0000:03:00.0"], ["1", "QVN TARVO A0", "0000:04:00.0"]]
    document = validate(json.loads(run(["--json"], scenario=path).stdout))
    assert document["gpus"][0]["name"] == name


def test_a_process_name_of_any_bytes_keeps_json_and_table_valid(tmp_path, validate):
    # The kernel names a process after its program's file, whatever its bytes.
    # A sequence cut short ends it: each of its bytes is a U+FFFD in every
    # output alike.
    program = tmp_path / os.fsdecode(b'q\xff\x01"x\xf0\x9f\x98')
    program.symlink_to(QVNSMI)
    # Each output must decode as UTF-8 (run() reads it as such).
    document = validate(json.loads(run(None, command=[str(program), "--json"]).stdout))
    assert 'q\ufffd\x01"x\ufffd\ufffd\ufffd' in [
        process["name"] for process in document["processes"]]
    commands = [process["command"] for process in document["processes"]]
    assert re.sub("[\udc80-\udcff]", "\ufffd", str(program)) + " --json" in commands
    # The tables show the command line, started here by a short path.
    table = run(None, command=["sh", "-c", 'cd "$0" && exec "./$1"', str(tmp_path),
                               program.name]).stdout
    assert '  ./q\ufffd?"x\ufffd\ufffd\ufffd  ' in table


def display_width(text):
    """Columns of a text on a terminal, as the tables count them."""
    import unicodedata
    width = 0
    for char in text:
        if unicodedata.combining(char):
            continue
        width += 2 if unicodedata.east_asian_width(char) in "WF" else 1
    return width


def bars(line):
    """The display columns at which a table line has its frame's bars."""
    places, column = [], 0
    for char in line:
        if char in "|+":
            places.append(column)
        column += display_width(char)
    return places


@pytest.fixture
def crowded(default_scenario, write_scenario):
    """16 GPUs: multi-byte names, six-digit powers, a replacement character,
    and enough failures for footnote numbers of two digits."""
    scenario = default_scenario
    names = ["QVN ТАРВО А0 ёмкий", "图形处理器 QVN TARVO 加速卡 第二代 高性能", "QVN e\u0301\u0301 Tarvo",
             "QVN \xff\xfe bytes"]
    for card in range(2, 16):
        copy_gpu(scenario, card % 2, card=card, bus=0x10 + card)
    broken = ["temp1_input", "fan1_input", "qvn_gfx_freq_mhz", "qvn_gddr_phys_freq_mhz",
              "power1_cap", "fan1_max"]
    for index, gpu in enumerate(scenario["gpus"]):
        gpu["nodes"]["qvn_product_name"] = names[index % len(names)]
        gpu["hwmon_nodes"]["power1_average"] = "123456"
        gpu["hwmon_nodes"]["power1_cap"] = "999999"
        node = broken[index % len(broken)]
        if index >= 4:
            gpu["hwmon_nodes"][node] = None if index % 2 else "x%d" % index
    return write_scenario(scenario)


@pytest.mark.parametrize("args", [[], ["--oob"]], ids=["in-band", "out-of-band"])
def test_the_summary_keeps_its_frame_within_80_columns(crowded, args):
    result = run(args, scenario=crowded)
    assert result.returncode == 0, result.stderr
    table = [line for line in result.stdout.splitlines() if line and line[0] in "|+"]
    # Out-of-band, the scan keeps two GPUs.
    assert len(table) > (40 if not args else 10)
    for line in table:
        assert display_width(line) == 79, line
    # Each GPU's lines have their bars where the rules have their joins.
    rules = {tuple(bars(line)) for line in table if line.startswith("+-") and "+" in line[1:-1]}
    cells = {tuple(bars(line)) for line in table
             if line.startswith("|") and line.count("|") == 4}
    assert len(rules) == 1 and cells == rules
    if not args:
        # Too much for the line: cut with the mark, the frame straight.
        assert "| 2400RPM" in result.stdout and "123456W / 9" in result.stdout
        assert "..." in result.stdout and "N/A[1" in result.stdout


def test_long_values_are_cut_with_a_mark(crowded):
    out = run([], scenario=crowded).stdout
    # The wide name takes two columns a character: cut, marked, aligned.
    line = next(line for line in out.splitlines() if "图形处理器" in line)
    assert "..." in line and display_width(line) == 79
