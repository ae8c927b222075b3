"""A GPU that does not answer: GPU 1's core temperature node waits (the
virtual GPU's delay_ms), the library reads it first of that GPU's sensors,
and qvnsmi --timeout 0.3 serves GPU 0's values within the deadline, shows
GPU 1 timed out, and ends at once with the read still waiting."""
import csv
import io
import json
import subprocess
import time

import pytest

from conftest import QVNSIM, QVNSMI, run

TIMEOUT = "0.3"
HUNG_MS = 3600 * 1000  # for the whole test
# What a run may take beyond its deadlines: the sandbox's start and end,
# and a sanitizer's slowdown.
MARGIN = 1.0
GPU1_FOOTNOTE = "N/A: the GPU did not answer within the deadline (--timeout): GPU 1"


def slowed(scenario, gpu, delay_ms):
    node = scenario["gpus"][gpu]["hwmon_nodes"]["temp1_input"]
    value = node if isinstance(node, str) else node["value"]
    scenario["gpus"][gpu]["hwmon_nodes"]["temp1_input"] = {"value": value, "delay_ms": delay_ms}
    return scenario


@pytest.fixture
def hung(default_scenario, write_scenario):
    return write_scenario(slowed(default_scenario, 1, HUNG_MS), "hung.json")


def timed_run(args, scenario):
    start = time.monotonic()
    result = run(["--timeout", TIMEOUT] + args, scenario=scenario)
    return result, time.monotonic() - start


def within(seconds, deadlines=1, pauses=0.0):
    return seconds < deadlines * float(TIMEOUT) + pauses + MARGIN


def timed_json(args, scenario, validate):
    """The run's JSON document, validated, once the run ended well within
    its one deadline."""
    result, seconds = timed_run(["--json"] + args, scenario)
    assert result.returncode == 0, result.stderr
    assert within(seconds), seconds
    return validate(json.loads(result.stdout))


def test_summary_serves_gpu0_and_names_gpu1_timed_out(hung):
    result, seconds = timed_run([], hung)
    assert result.returncode == 0, result.stderr
    assert within(seconds), seconds
    lines = result.stdout.splitlines()
    gpu0 = lines.index(next(line for line in lines if line.startswith("|   0  ")))
    assert "| 0000:03:00.0     On | 2048MiB / 16384MiB |" in lines[gpu0]
    assert lines[gpu0 + 1].startswith("| 2400RPM 40%    45C    85W / 150W | 1100MHz     1750MHz |")
    # GPU 1: its start-up facts, every other value N/A with the one footnote,
    # each marker whole (a pair of values is one marker).
    gpu1 = lines.index(next(line for line in lines if line.startswith("|   1  ")))
    assert "QVN TARVO A0" in lines[gpu1]
    assert "0000:04:00.0 N/A[1] |             N/A[1] |" in lines[gpu1]
    assert lines[gpu1 + 1] == ("| N/A[1]      N/A[1]        N/A[1] | N/A[1]       N/A[1] |"
                               "             N/A[1] |")
    assert "N/..." not in result.stdout
    assert "|    1   N/A[1]" in result.stdout  # its processes
    assert lines[-1] == "[1] " + GPU1_FOOTNOTE
    assert result.stdout.count("N/A[") == result.stdout.count("N/A[1]")


def test_driver_version_is_read_while_gpu0_hangs(default_scenario, write_scenario, validate):
    # The driver's version is read through GPU 0's handle, but on a worker
    # of its own: GPU 0 hanging does not take it along.
    scenario = write_scenario(slowed(default_scenario, 0, HUNG_MS), "hung0.json")
    document = timed_json([], scenario, validate)
    assert document["driver_version"] == "1.18"
    gpu0, gpu1 = document["gpus"]
    assert set(gpu0["unavailable"].values()) == {"timeout"}
    assert "timeout" not in gpu1["unavailable"].values()
    assert gpu1["temperature"]["gpu"] == 41


def test_json_validates_with_gpu1_timed_out(hung, validate):
    document = timed_json([], hung, validate)
    assert document["driver_version"] == "1.18"
    gpu0, gpu1 = document["gpus"]
    assert gpu0["unavailable"] == {}
    assert gpu0["temperature"]["gpu"] == 45 and gpu0["power"]["draw"] == 85
    assert (gpu1["index"], gpu1["name"], gpu1["pci"]["bus_id"]) == (1, "QVN TARVO A0",
                                                                   "0000:04:00.0")
    assert gpu1["temperature"]["gpu"] is None
    assert set(gpu1["unavailable"].values()) == {"timeout"}
    assert "processes" in gpu1["unavailable"]
    assert {process["gpu"] for process in document["processes"]} == {0}


def test_full_report_json_validates_with_gpu1_timed_out(hung, validate):
    result, _ = timed_run(["--json", "-q"], hung)
    assert result.returncode == 0, result.stderr
    gpu1 = validate(json.loads(result.stdout))["gpus"][1]
    assert gpu1["minor_number"] == 1
    assert set(gpu1["unavailable"].values()) == {"timeout"}


def test_query_gpu_marks_gpu1_timed_out(hung):
    fields = "index,name,pci.bus_id,temperature.gpu,power.draw,clocks.gr"
    result, seconds = timed_run(["--query-gpu=" + fields, "--format=csv,nounits"], hung)
    assert result.returncode == 0, result.stderr
    assert within(seconds), seconds
    rows = list(csv.reader(io.StringIO(result.stdout), skipinitialspace=True))
    assert rows[1:] == [["0", "QVN TARVO A0", "0000:03:00.0", "45", "85", "1100"],
                        ["1", "QVN TARVO A0", "0000:04:00.0", "[Timeout]", "[Timeout]",
                         "[Timeout]"]]


def test_full_report_marks_each_group_of_gpu1(hung):
    result, _ = timed_run(["-q", "-i", "1"], hung)
    assert result.returncode == 0, result.stderr
    assert "    Temperature                   : [Timeout]\n" in result.stdout
    assert "    Processes                     : [Timeout]\n" in result.stdout
    assert "        Bus Id                    : 0000:04:00.0\n" in result.stdout


def shutdown_traced(log):
    return any("enter qvnml_shutdown" in line for line in log.read_text().splitlines())


def test_ends_at_once_without_shutdown_while_a_read_waits(hung, tmp_path):
    # The deadline is the point: the run ends right after it, and the
    # library is not shut down under the waiting read (its trace says so).
    log = tmp_path / "trace.log"
    result, seconds = timed_run(["--trace-log", str(log), "--query-gpu=index",
                                 "--format=csv,noheader"], hung)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0\n1\n"
    assert within(seconds), seconds
    assert not shutdown_traced(log)
    # Without a GPU left waiting the library is shut down as ever.
    log.unlink()
    result, _ = timed_run(["--trace-log", str(log), "-i", "0", "--query-gpu=index"], hung)
    assert result.returncode == 0, result.stderr
    assert shutdown_traced(log)


def test_a_failed_write_is_a_failure_when_ending_with_a_read_waiting(hung):
    with open("/dev/full", "w") as full:
        result = subprocess.run([QVNSIM, "run", "--scenario", hung, "--", QVNSMI, "--timeout",
                                 TIMEOUT], stdout=full, stderr=subprocess.PIPE, text=True,
                                timeout=60)
    assert result.returncode == 1
    assert result.stderr == "qvnsmi: cannot write the output: No space left on device\n"


def threads_of(pid):
    try:
        with open("/proc/%s/status" % pid) as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def test_loop_with_a_hung_gpu_keeps_its_threads_and_prints_every_round(hung):
    args = ["--timeout", TIMEOUT, "--query-gpu=index,temperature.gpu", "--format=csv,noheader",
            "-l", "0.2", "--count", "3"]
    start = time.monotonic()
    runner = subprocess.Popen([QVNSIM, "run", "--scenario", hung, "--", QVNSMI] + args,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    most = 0
    try:
        while runner.poll() is None and time.monotonic() - start < 10:
            children = subprocess.run(["pgrep", "-x", "-P", str(runner.pid), "qvnsmi"],
                                      capture_output=True, text=True).stdout.split()
            for child in children:
                most = max(most, threads_of(child))
            time.sleep(0.02)
        out, err = runner.communicate(timeout=10)
    finally:
        runner.kill()
    seconds = time.monotonic() - start
    assert runner.returncode == 0, err
    assert out == "0, 45 C\n1, [Timeout]\n" * 3
    assert within(seconds, deadlines=3, pauses=0.4), seconds
    # The main thread and one reader per GPU, however many rounds GPU 1 hangs.
    assert 0 < most <= 3


def test_sigterm_ends_a_loop_at_once_with_a_read_waiting(hung):
    runner = subprocess.Popen([QVNSIM, "run", "--scenario", hung, "--", QVNSMI, "--timeout",
                               TIMEOUT, "--query-gpu=index", "--format=csv,noheader", "-l", "0.2"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = runner.stdout.readline()
        assert first == "0\n", runner.stderr.read()
        children = subprocess.run(["pgrep", "-x", "-P", str(runner.pid), "qvnsmi"],
                                  capture_output=True, text=True).stdout.split()
        assert len(children) == 1
        start = time.monotonic()
        subprocess.run(["kill", "-TERM", children[0]], check=True)
        runner.wait(timeout=10)
        seconds = time.monotonic() - start
        # Read through the buffered file: readline may hold more than a line.
        rest, err = runner.stdout.read(), runner.stderr.read()
    finally:
        runner.kill()
    assert runner.returncode == 0, err
    # The output under way is finished: every round has both GPUs.
    assert (first + rest).splitlines() == ["0", "1"] * ((len(rest.splitlines()) + 1) // 2)
    assert within(seconds), seconds


def test_a_slow_gpu_comes_back_in_a_loop_when_it_answers(default_scenario, write_scenario):
    # Each read of the node takes 0.6 s: the first output finds GPU 1 timed
    # out, and the next, while that same read is still going, gets its answer.
    slow = write_scenario(slowed(default_scenario, 1, 600), "slow.json")
    result, _ = timed_run(["--query-gpu=index,temperature.gpu", "--format=csv,noheader",
                           "-l", "0.2", "--count", "4"], slow)
    assert result.returncode == 0, result.stderr
    rounds = [result.stdout.splitlines()[i:i + 2] for i in range(0, 8, 2)]
    assert all(lines[0] == "0, 45 C" for lines in rounds), result.stdout
    assert rounds[0][1] == "1, [Timeout]"
    assert "1, 41 C" in [lines[1] for lines in rounds[1:]], result.stdout


def test_dmon_shows_gpu1_timed_out_with_a_comment(hung):
    result, seconds = timed_run(["dmon", "-d", "0.2", "-c", "2"], hung)
    assert result.returncode == 0, result.stderr
    assert within(seconds, deadlines=2, pauses=0.2), seconds
    lines = result.stdout.splitlines()
    assert lines[2:] == [
        "    0     85     45     52   2400   1100   1750     37   2048",
        "    1      -      -      -      -      -      -      -      -",
        "#   1 [Timeout] the GPU did not answer within the deadline (--timeout)"] * 2


@pytest.fixture
def hung_dump(default_scenario, write_scenario):
    """GPU 0's debug dump hangs: the driver's version and GPU 0's memory."""
    default_scenario["files"]["/sys/kernel/debug/qvngpu/gpu00/debug_dump"]["delay_ms"] = HUNG_MS
    return write_scenario(default_scenario, "hung_dump.json")


def test_version_gives_the_driver_timed_out(hung_dump):
    result, seconds = timed_run(["--version"], hung_dump)
    assert result.returncode == 0, result.stderr
    assert within(seconds), seconds
    assert result.stdout.splitlines()[2] == "driver version: [Timeout]"


def test_a_hung_driver_dump_is_the_driver_version_timed_out(hung_dump, validate):
    result, _ = timed_run([], hung_dump)
    assert result.returncode == 0, result.stderr
    assert "Driver Version: N/A[1] |" in result.stdout
    assert ("[1] N/A: the GPU did not answer within the deadline (--timeout):\n"
            "    driver_version, GPU 0\n") in result.stdout
    result, _ = timed_run(["--json"], hung_dump)
    document = validate(json.loads(result.stdout))
    assert document["unavailable"] == {"driver_version": "timeout"}
    assert document["gpus"][1]["unavailable"] == {"utilization.gpu": "not_supported"}


@pytest.mark.parametrize("value", ["0", "-1", "abc", "86401", ""])
def test_a_bad_timeout_is_a_usage_error(value):
    result = run(["--timeout", value])
    assert result.returncode == 2
    assert result.stdout == ""
    assert "--timeout" in result.stderr and len(result.stderr.splitlines()) == 1


def test_timeout_does_not_go_with_the_settings():
    result = run(["--timeout", "1", "--set-power-cap", "120"])
    assert result.returncode == 2
    assert "--timeout goes with the outputs" in result.stderr
