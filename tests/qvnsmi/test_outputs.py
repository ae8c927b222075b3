"""The output modes on the built-in machine: golden summary and report,
CSV and JSON parsed back and compared with the scenario's values."""
import csv
import io
import json
import os
import re
import subprocess

import pytest

from conftest import DOCS, HERE, NOBODY, QVNSMI, init_name, run, run_with_pid
from scenario_values import expected_gpu, expected_processes

# The fields that scripts type, as the tool's users know them.
QUERY_FIELDS = (
    "index,name,pci.bus_id,uuid,serial,vbios_version,fw_version,driver_version,"
    "temperature.gpu,temperature.memory,temperature.max,temperature.crit,power.draw,"
    "power.limit,voltage,current,fan.speed,fan.pwm,clocks.gr,clocks.mem,clocks.acpu,"
    "clocks.cmcu,clocks.ndf,utilization.gpu,memory.total,memory.used,memory.free,"
    "pcie.link.gen.current,pcie.link.gen.max,pcie.link.width.current,pcie.link.width.max,"
    "pcie.errors.correctable,pcie.errors.fatal,pcie.errors.nonfatal,display.active,cores"
).split(",")


def golden(name, **values):
    with open(os.path.join(HERE, name)) as f:
        return f.read().format(**values)


def field_list():
    """The fields of --help-query-gpu: name, unit and meaning."""
    out = run(["--help-query-gpu"]).stdout
    return re.findall(r"^([a-z0-9_.]+)(?: \[(.+)\])?\n    (.*)$", out, re.M)


@pytest.mark.parametrize("args,expected", [([], "summary.expected"), (["-q"], "report.expected")])
def test_golden_output_as_root(args, expected):
    pid, out, result = run_with_pid(args)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    if expected == "summary.expected":
        # The summary shows each process by its command line, cut to 48.
        values = dict(caller=pid, caller_command=cut(QVNSMI, 48), init=cut(command_of(1), 48))
    else:
        values = dict(caller=pid, init=init_name(), caller_command=" ".join([QVNSMI] + args),
                      init_command=command_of(1))
    assert out == golden(expected, **values)


def cut(text, width):
    """A text cut as the tables cut it."""
    return text if len(text) <= width else text[:width - 3] + "..."


def parse_csv(text):
    return list(csv.reader(io.StringIO(text), skipinitialspace=True))


def shown(value):
    """A scenario value as nounits CSV writes it."""
    return "%.1f" % value if isinstance(value, float) else str(value)


@pytest.mark.parametrize("user", [None, NOBODY], ids=["root", "nobody"])
def test_csv_matches_the_scenario(default_scenario, user):
    result = run(["--query-gpu=" + ",".join(QUERY_FIELDS), "--format=csv,nounits"], user=user)
    assert result.returncode == 0, result.stderr
    header, *rows = parse_csv(result.stdout)
    assert header == QUERY_FIELDS
    assert len(rows) == len(default_scenario["gpus"])
    root = user is None
    for index, row in enumerate(rows):
        values = expected_gpu(default_scenario, index, root=root)
        got = dict(zip(header, row))
        for field in QUERY_FIELDS:
            if field == "driver_version":
                assert got[field] == ("[Insufficient Permissions]" if not root else got[field])
                assert got[field] != "[N/A]"
            elif field in values:
                assert got[field] == shown(values[field]), field
            elif field.startswith("utilization.") and index != 0:
                # Utilisation is the driver's as a whole, given for the GPU
                # of minor 0 only.
                assert got[field] == "[Not Supported]", field
            elif field.startswith(("utilization.", "memory.")) and not root:
                # The debugfs values: root only.
                assert got[field] == "[Insufficient Permissions]", field
            else:
                pytest.fail("no expected value for " + field)


def test_csv_header_carries_units_and_noheader_drops_it():
    result = run(["--query-gpu=index,clocks.gr,memory.used,temperature.gpu,pcie.link.speed.max",
                  "--format=csv"])
    lines = result.stdout.splitlines()
    assert lines[0] == ("index, clocks.gr [MHz], memory.used [MiB], temperature.gpu [C], "
                        "pcie.link.speed.max [GT/s]")
    assert lines[1] == "0, 1100 MHz, 2048 MiB, 45 C, 16.0 GT/s"
    noheader = run(["--query-gpu=index,clocks.gr", "--format=csv,noheader"]).stdout
    assert noheader == "0, 1100 MHz\n1, 1000 MHz\n"


@pytest.mark.parametrize("args,message", [
    (["--query-gpu=index,clocks.gpu"], "unknown field 'clocks.gpu'"),
    (["--query-gpu=index", "--format=xml"], "unknown --format word 'xml'"),
    (["--query-gpu=index", "--json"], "--json goes without it"),
    (["--no-such-option"], "--no-such-option"),
    (["--count", "3"], "--count"),
    (["-l", "0"], "--loop: SEC is a number of seconds above 0, at most 86400 (a day), not '0'"),
    (["-l", "1e300"], "--loop: SEC is a number of seconds above 0"),
    (["-l", "nan"], "--loop: SEC is a number of seconds above 0"),
    (["-l", "1", "--count", "0"], "--count: N is a whole number above 0, not '0'"),
    (["dmon", "-d", "0"], "--delay: SEC is a number of seconds above 0"),
    (["dmon", "-c", "-3"], "--count: N is a whole number above 0"),
    (["top", "-d", "0.05"], "--delay: SEC is a number of seconds from 0.1 to 86400 (a day)"),
    (["--query-gpu=index", "--format=noheader"], "--format must name csv"),
    (["-i", "0,"], "-i has an empty GPU id"),
    (["--query-gpu="], "--query-gpu names no field"),
    (["--query-gpu=index,,name"], "--query-gpu has an empty field name"),
    (["--query-gpu=" + "y" * 4000], "unknown field '" + "y" * 37 + "...' in --query-gpu"),
    (["--trace-log", ""], "--trace-log needs an absolute path"),
    (["z" * 5000], "z" * 37 + "..."),
    (["-l", "9" * 5000], "not '" + "9" * 37 + "...'"),
    (["--trace-log", "relative.log"], "--trace-log needs an absolute path"),
    # Each rule between options.
    (["--format=csv"], "--format goes with --query-gpu"),
    (["-q", "--query-gpu=index"], "-q and --query-gpu are two different outputs"),
    (["dmon", "--json"],
     "dmon has an output of its own; -q, --query-gpu, --json and -l do not go with it"),
    (["top", "-l", "1"],
     "top has a screen of its own; -q, --query-gpu, --json and -l do not go with it"),
    (["top", "--oob"], "top reads through the kernel driver, not out-of-band"),
    (["--set-power-cap", "120", "dmon"], "settings do not go with an output mode or a loop"),
    (["--set-power-cap", "120", "top"], "settings do not go with an output mode or a loop"),
    (["--set-power-cap", "120", "--oob"], "settings go through the kernel driver, not out-of-band"),
    # A value wrong in itself is told before a rule, a rule before the
    # values of the command it rules out.
    (["--set-temp-threshold", "hot=1", "--json"],
     "--set-temp-threshold takes min=VALUE, max=VALUE or crit=VALUE, not 'hot=1'"),
    (["--query-gpu=clocks.gpu", "--json"], "--json goes without it"),
    # What was typed is quoted printable: the error stays one line.
    (["-l", "5\nx"], "at most 86400 (a day), not '5?x'"),
    (["--query-gpu=index,a\nb"], "unknown field 'a?b' in --query-gpu"),
])
def test_usage_errors_name_the_fault(args, message):
    result = run(args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert message in result.stderr
    assert len(result.stderr.splitlines()) == 1
    assert len(result.stderr) < 300


@pytest.mark.parametrize("user", [None, NOBODY], ids=["root", "nobody"])
@pytest.mark.parametrize("report", [False, True], ids=["summary", "report"])
def test_json_validates_and_matches_the_scenario(default_scenario, validate, user, report):
    pid, out, result = run_with_pid(["--json"] + (["-q"] if report else []), user=user)
    assert result.returncode == 0, result.stderr
    document = validate(json.loads(out))
    root = user is None
    assert document["tool_version"] == document["library_version"] == "1.1.0"
    assert (document["driver_version"] is None) == (not root)
    assert len(document["gpus"]) == len(default_scenario["gpus"])
    for index, gpu in enumerate(document["gpus"]):
        for field, value in expected_gpu(default_scenario, index, root=root).items():
            place = gpu
            for part in field.split("."):
                place = place.get(part, {}) if isinstance(place, dict) else {}
            if place != {}:
                assert place == value, field
        assert gpu["unavailable"].get("utilization.gpu") == (
            "not_supported" if index == 1 else None if root else "no_permission")
    # Each GPU lists the processes of its own DRM node: GPU 0 qvnsmi itself
    # (the driver's "caller") and process 1, GPU 1 process 1 alone.
    listed = [(p["gpu"], p["pid"], p["name"], p["gpu_memory"]) for p in document["processes"]]
    names = {pid: "qvnsmi", 1: init_name()}
    assert sorted(listed) == sorted(
        (gpu, process, names[process], memory)
        for gpu in range(len(default_scenario["gpus"]))
        for process, memory in expected_processes(default_scenario, gpu, pid))
    assert {gpu for gpu, process, _, _ in listed if process == pid} == {0}


def test_summary_as_a_normal_user_shows_what_the_driver_lets_it_read():
    result = run([], user=NOBODY)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "| 2400RPM 40%  45C    85W / 150W | 1100MHz      1750MHz |" in out
    assert "qvnsmi" in out  # the processes are readable to everyone
    assert "Driver Version: N/A[1]" in out
    assert out.endswith(
        # Every GPU is named, each list of GPUs kept on one line; the values
        # in the order the table shows them.
        "[1] N/A: needs root: driver_version, memory.used (GPU 0 1), memory.total\n"
        "    (GPU 0 1), utilization.gpu (GPU 0)\n"
        "[2] N/A: the driver reports utilisation for the GPU of minor number 0 only:\n"
        "    utilization.gpu (GPU 1)\n")


def test_report_as_a_normal_user_folds_only_groups_that_one_reason_empties():
    result = run(["-q", "-i", "0"], user=NOBODY)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "    Utilization                   : [Insufficient Permissions]\n" in out
    # Memory keeps its lines: the GDDR count is everyone's to read.
    assert ("        System Free               : [Insufficient Permissions]\n"
            "        GDDR Devices              : 8\n") in out
    assert "    GPU Statistics\n        Valid                     : 1\n" in out


def test_help_query_gpu_lists_every_field_the_man_page_and_schema_know(schema):
    fields = field_list()
    names = [name for name, _, _ in fields]
    assert set(QUERY_FIELDS) <= set(names)
    assert len(names) == len(set(names))
    with open(os.path.join(DOCS, "qvnsmi.1")) as f:
        man = f.read().replace("\\-", "-")
    # Each field with its unit, and the same meaning on the next line.
    for name, unit, meaning in fields:
        assert ".B %s%s\n%s\n" % (name, " \\fR[%s]\\fP" % unit if unit else "", meaning) in man, name
    # The schema's GPU object has one leaf per field, nested by the dots,
    # described by the same meaning and unit.
    def leaves(node, prefix=""):
        for key, value in node["properties"].items():
            if value.get("type") == "object" and "properties" in value:
                yield from leaves(value, prefix + key + ".")
            elif key != "unavailable":
                yield prefix + key, value["description"]
    described = {name: meaning + (" [%s]" % unit if unit else "") for name, unit, meaning in fields}
    # The time of the reading is the document's; a name that extends
    # another's at a dot stands beside it, its last dot a '_'.
    described.pop("timestamp")
    assert "timestamp" in schema["required"] and "timestamp" in schema["properties"]
    described["fan.speed_percent"] = described.pop("fan.speed.percent")
    assert dict(leaves(schema["definitions"]["gpu"])) == described


def test_man_page_renders_without_warnings():
    result = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(DOCS, "qvnsmi.1")],
                            capture_output=True, text=True)
    assert result.returncode == 0
    assert result.stderr == ""


def test_version_names_tool_library_and_driver():
    assert run(["--version"]).stdout == (
        "qvnsmi version: 1.1.0\nlibrary version: 1.1.0\ndriver version: 1.18\n")
    assert run(["--version"], user=NOBODY).stdout.endswith(
        "driver version: [Insufficient Permissions]\n")


def test_help_lists_options_and_exit_statuses():
    out = run(["--help"]).stdout
    for text in ("--query-gpu", "--set-temp-threshold", "dmon", "Exit statuses:",
                 "5  a setting's value lies outside the accepted range"):
        assert text in out


WRITING_OUTPUTS = [["--json"], ["-q"], ["-q", "--json"], ["--query-gpu=index,name"], [],
                   ["--oob"], ["--oob", "-q"], ["--oob", "--json"], ["--oob", "-q", "--json"],
                   ["--oob", "--query-gpu=index"], ["dmon", "-c", "1"], ["--help"],
                   ["--version"], ["--help-query-gpu"]]


@pytest.mark.parametrize("args", WRITING_OUTPUTS, ids=" ".join)
@pytest.mark.parametrize("redirect,reason", [(">/dev/full", "No space left on device"),
                                             (">&-", "Bad file descriptor")],
                         ids=["full disk", "closed"])
def test_a_lost_output_is_an_error_of_one_line(args, redirect, reason):
    script = '"$0" "$@" %s; echo "status $?" >&2' % redirect
    result = run(None, command=["sh", "-c", script, QVNSMI] + args)
    assert result.stderr == "qvnsmi: cannot write the output: %s\nstatus 1\n" % reason


@pytest.mark.parametrize("args", [["-q", "-l", "0.05"], ["--query-gpu=index", "-l", "0.05"],
                                  ["--oob", "--json", "-l", "0.05"], ["dmon", "-d", "0.05"]],
                         ids=" ".join)
def test_a_reader_that_goes_away_ends_the_tool_by_sigpipe(args):
    script = '"$0" "$@" | head -c 1 >/dev/null; echo "status ${PIPESTATUS[0]}" >&2'
    result = run(None, command=["bash", "-c", script, QVNSMI] + args, timeout=20)
    assert result.stderr == "status 141\n"


@pytest.mark.parametrize("args", [[], ["--set-power-cap", "120"]], ids=["summary", "setting"])
def test_a_trace_log_that_cannot_be_written_ends_at_once(args):
    script = ('"$0" "$@"; echo "status $?"; ls /tmp/missing 2>&1 | wc -l; '
              'cat /sys/class/drm/card0/device/hwmon/hwmon2/power1_cap')
    result = run(None, command=["sh", "-c", script, QVNSMI, "--trace-log",
                                "/tmp/missing/dir/x.log"] + args)
    assert result.stderr == ("qvnsmi: cannot write the trace log /tmp/missing/dir/x.log: "
                             "No such file or directory\n")
    assert result.stdout == "status 1\n1\n150\n"


@pytest.mark.parametrize("zone,offset", [("UTC", "+00:00"), ("Asia/Kolkata", "+05:30"),
                                         ("America/St_Johns", "-0")])
def test_timestamp_in_local_time_in_csv_and_iso_8601_in_json(zone, offset, validate):
    import datetime
    command = ["env", "TZ=" + zone, QVNSMI]
    before = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)
    csv_out = run(None, command=command + ["--query-gpu=timestamp,index", "--format=csv"]).stdout
    document = validate(json.loads(run(None, command=command + ["--json"]).stdout))
    after = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)
    lines = csv_out.splitlines()
    assert lines[0] == "timestamp, index"
    stamp = document["timestamp"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", stamp)
    assert stamp[23:].startswith(offset)
    when = datetime.datetime.fromisoformat(stamp)
    assert before <= when <= after
    for index, line in enumerate(lines[1:]):
        text, _, gpu = line.partition(", ")
        assert gpu == str(index)
        assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}", text)
        local = datetime.datetime.strptime(text, "%Y/%m/%d %H:%M:%S.%f")
        # The same wall clock as the document's, in the same zone.
        assert abs(local.replace(tzinfo=when.tzinfo) - when) < datetime.timedelta(seconds=2)


def test_fan_speed_percent_of_the_highest(default_scenario, write_scenario, validate):
    scenario = default_scenario
    scenario["gpus"][1]["hwmon_nodes"]["fan1_max"] = "fast"
    path = write_scenario(scenario)
    result = run(["--query-gpu=fan.speed,fan.max,fan.speed.percent", "--format=csv,nounits"],
                 scenario=path)
    assert result.stdout.splitlines() == ["fan.speed, fan.max, fan.speed.percent",
                                          "2400, 5998, 40", "2100, [N/A], [N/A]"]
    document = validate(json.loads(run(["--json", "-q"], scenario=path).stdout))
    assert document["gpus"][0]["fan"]["speed"] == 2400
    assert document["gpus"][0]["fan"]["speed_percent"] == 40
    assert document["gpus"][1]["unavailable"]["fan.speed_percent"] == "read_failed"


def command_of(pid):
    """The command line of a process as the tools show it."""
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().rstrip(b"\0").replace(b"\0", b" ").decode()


def test_compute_apps_one_line_per_process_per_gpu(default_scenario):
    args = ["--query-compute-apps=pid,process_name,gpu_bus_id,used_memory", "--format=csv"]
    pid, out, result = run_with_pid(args)
    assert result.returncode == 0, result.stderr
    rows = parse_csv(out)
    assert rows[0] == ["pid", "process_name", "gpu_bus_id", "used_memory [MiB]"]
    caller = " ".join([QVNSMI] + args)
    # The built-in machine lists the caller on GPU 0 and process 1 on both.
    assert rows[1:] == [[str(pid), caller, "0000:03:00.0", "256 MiB"],
                        ["1", command_of(1), "0000:03:00.0", "16 MiB"],
                        ["1", command_of(1), "0000:04:00.0", "48 MiB"]]
    plain = run(["--query-compute-apps=pid,used_memory,gpu_index", "--format=csv,noheader,nounits",
                 "-i", "1"])
    assert plain.stdout == "1, 48, 1\n"


@pytest.mark.parametrize("args,message", [
    (["--query-compute-apps="], "--query-compute-apps names no field"),
    (["--query-compute-apps=pid,cpu"], "unknown field 'cpu' in --query-compute-apps"),
    (["--query-compute-apps=pid", "--json"], "--query-compute-apps is an output of its own"),
    (["--query-compute-apps=pid", "--query-gpu=index"], "is an output of its own"),
    (["--query-compute-apps=pid", "--format=xml"], "unknown --format word 'xml'"),
])
def test_compute_apps_usage_errors(args, message):
    result = run(args)
    assert (result.returncode, result.stdout) == (2, "")
    assert message in result.stderr and len(result.stderr.splitlines()) == 1


def test_pci_device_id_in_band_reads_the_device_node(default_scenario, write_scenario, validate):
    scenario = default_scenario
    scenario["gpus"][1]["nodes"]["device/device"] = "0x0b21"
    path = write_scenario(scenario)
    result = run(["--query-gpu=index,pci.device_id", "--format=csv,noheader"], scenario=path)
    assert result.stdout == "0, 0x0a17\n1, 0x0b21\n"
    document = validate(json.loads(run(["--json", "-q"], scenario=path).stdout))
    assert [gpu["pci"]["device_id"] for gpu in document["gpus"]] == [0x0a17, 0x0b21]
    report = run(["-q", "-i", "1"], scenario=path).stdout
    assert "        Device Id                 : 0x0b21\n" in report
