"""Loops and the device monitor, bounded by count, and ended by signals."""
import json
import signal
import subprocess
import time

import pytest

from conftest import QVNSIM, QVNSMI, run

DMON_HEADER = ["# gpu    pwr  gtemp  mtemp    fan   gclk   mclk   util    mem",
               "# Idx      W      C      C    RPM    MHz    MHz      %    MiB"]


def test_loop_count_bounds_csv_with_one_header():
    result = run(["--query-gpu=index,clocks.gr", "--format=csv", "-l", "0.05", "--count", "3"])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "index, clocks.gr [MHz]\n" + "0, 1100 MHz\n1, 1000 MHz\n" * 3


def test_json_loop_prints_one_document_a_line(validate):
    result = run(["--json", "-l", "0.05", "--count", "2"])
    lines = result.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        validate(json.loads(line))


def test_dmon_counts_intervals_and_repeats_its_header_every_20_lines():
    result = run(["dmon", "-d", "0.01", "-c", "11"])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == DMON_HEADER
    assert lines[2:4] == ["    0     85     45     52   2400   1100   1750     37   2048",
                          "    1     64     41     49   2100   1000   1750      -   1024"]
    # 11 intervals of two GPUs: 20 lines, a header, 2 more lines.
    assert lines[22:24] == DMON_HEADER
    assert len(lines) == 2 + 20 + 2 + 2
    assert [line for line in lines if not line.startswith("#")] == lines[2:4] * 11


def test_dmon_with_one_gpu():
    result = run(["dmon", "-c", "1", "-i", "1"])
    assert result.stdout.splitlines() == DMON_HEADER + [
        "    1     64     41     49   2100   1000   1750      -   1024"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("args", [["--json", "-q", "-l", "0.2"], ["dmon", "-d", "0.2"]],
                         ids=["loop", "dmon"])
def test_a_signal_ends_the_loop_cleanly_after_the_current_output(args, signum):
    # qvnsmi is the runner's child beside its file system server.
    runner = subprocess.Popen([QVNSIM, "run", "--", QVNSMI] + args, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        first = runner.stdout.readline()
        assert first, runner.stderr.read()
        children = subprocess.run(["pgrep", "-x", "-P", str(runner.pid), "qvnsmi"],
                                  capture_output=True, text=True).stdout.split()
        assert len(children) == 1
        time.sleep(0.3)
        subprocess.run(["kill", "-%d" % signum, children[0]], check=True)
        rest, err = runner.communicate(timeout=10)
    finally:
        runner.kill()
    assert runner.returncode == 0, err
    out = first + rest
    if args[0] == "--json":
        # Every document whole, the last one too.
        documents = [json.loads(line) for line in out.splitlines()]
        assert len(documents) >= 2
    else:
        assert out.endswith("    1     64     41     49   2100   1000   1750      -   1024\n")


@pytest.mark.parametrize("groups,header,line", [
    ("p", "# gpu    pwr  gtemp  mtemp", "    0     85     45     52"),
    ("mu", "# gpu   util    mem", "    0     37   2048"),
    ("cf", "# gpu    fan   gclk   mclk", "    0   2400   1100   1750"),
    ("e", "# gpu   corr nonftl  fatal", "    0      0      0      0"),
    ("pfcume", DMON_HEADER[0] + "   corr nonftl  fatal", None),
])
def test_dmon_s_chooses_groups_of_columns_in_their_order(groups, header, line):
    result = run(["dmon", "-c", "1", "-s", groups])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == header
    assert len(lines[1]) == len(lines[0]) == len(lines[2])
    if line:
        assert lines[2] == line


@pytest.mark.parametrize("option,names,units,pattern", [
    ("T", "# Time     gpu", "# HH:MM:SS Idx", r"  \d\d:\d\d:\d\d   [01]"),
    ("D", "# Date     gpu", "# YYYYMMDD Idx", r"  \d{8}   [01]"),
    ("DT", "# Date     Time     gpu", "# YYYYMMDD HH:MM:SS Idx", r"  \d{8} \d\d:\d\d:\d\d   [01]"),
])
def test_dmon_o_puts_the_time_before_each_line(option, names, units, pattern):
    import re
    result = run(["dmon", "-c", "1", "-s", "u", "-o", option])
    lines = result.stdout.splitlines()
    assert lines[:2] == [names + "   util", units + "      %"]
    for line in lines[2:]:
        assert re.fullmatch(pattern + r"\s+(\d+|-)", line), line
    assert len(lines) == 4


@pytest.mark.parametrize("args,message", [
    (["-s", "x"], "dmon -s takes letters of pfcume, each once, not 'x'"),
    (["-s", "pp"], "dmon -s takes letters of pfcume, each once, not 'pp'"),
    (["-s", ""], "dmon -s takes letters of pfcume"),
    (["-o", "X"], "dmon -o takes D, T or DT, not 'X'"),
])
def test_dmon_options_usage_errors(args, message):
    result = run(["dmon", "-c", "1"] + args)
    assert (result.returncode, result.stdout) == (2, "")
    assert message in result.stderr
