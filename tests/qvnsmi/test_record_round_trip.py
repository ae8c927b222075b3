"""qvnsim record's round trip: a machine recorded inside the virtual GPU and
replayed gives qvnsmi and the exporter what the machine gave them, and
recording the replay gives the same file (with --live, ranges within the
first recording's)."""
import json
import os
import re
import time

import pytest

from conftest import QVNSMI, run
from record_support import faulty_machine, record

EXPORTER = os.path.join(os.path.dirname(QVNSMI), "qvnsmi-exporter")


def without_pids(value):
    """The document with the pid of every process but 1 taken out: a replay's
    processes are stand-ins, and each run's qvnsmi is a new process."""
    if isinstance(value, dict):
        return {key: without_pids(item) for key, item in value.items()
                if not (key == "pid" and item != 1)}
    if isinstance(value, list):
        return [without_pids(item) for item in value]
    return value


def report(scenario):
    """The full report's document, its pids and its time of reading taken out."""
    result = run(["-q", "--json"], scenario=scenario)
    assert result.returncode in (0, 3), result.stderr
    document = json.loads(result.stdout)
    document.pop("timestamp", None)
    return without_pids(document)


def scrape(scenario, tmp_path):
    """One textfile of the exporter, its pid labels, its own timing and the
    time of the file's write taken out."""
    directory = tmp_path / ("scrape-%d" % time.monotonic_ns())
    directory.mkdir()
    script = ('"$0" --textfile "$1" --interval 1h & p=$!; i=0; '
              'while [ ! -f "$1/qvngpu.prom" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; '
              'kill $p; wait $p; cat "$1/qvngpu.prom"')
    result = run(None, scenario=scenario,
                 command=["sh", "-c", script, EXPORTER, str(directory)])
    assert "qvngpu_" in result.stdout, result.stderr
    return sorted(re.sub(r'pid="\d+",', "", line) for line in result.stdout.splitlines()
                  if not line.startswith(("qvngpu_exporter_scrape_duration_seconds ",
                                          "qvngpu_exporter_last_success_timestamp_seconds ")))


@pytest.mark.parametrize("machine", ["built-in", "faulty"])
def test_a_replayed_recording_gives_what_the_machine_gave(machine, default_scenario,
                                                         write_scenario, tmp_path):
    original = None if machine == "built-in" else write_scenario(faulty_machine(default_scenario))
    first = record(tmp_path / "first.json", original)
    second = record(tmp_path / "second.json", str(tmp_path / "first.json"))
    assert second == first
    assert (tmp_path / "second.json").read_bytes() == (tmp_path / "first.json").read_bytes()
    replay = str(tmp_path / "first.json")
    assert report(replay) == report(original)
    assert scrape(replay, tmp_path) == scrape(original, tmp_path)


def test_a_live_replay_drifts_within_the_recorded_ranges(tmp_path):
    args = ("--samples", "3", "--interval", "300")
    first = record(tmp_path / "first.json", live=True, args=args)
    assert any("drift" in node for node in first["files"].values())
    second = record(tmp_path / "second.json", str(tmp_path / "first.json"), live=True, args=args)
    for path, node in second["files"].items():
        drift = first["files"][path].get("drift")
        if drift is None:
            assert node == first["files"][path], path
            continue
        low, high = node.get("drift", {}).get("min"), node.get("drift", {}).get("max")
        value = int(node["raw"])
        assert drift["min"] <= min(value, low or value) <= max(value, high or value) <= drift["max"]
