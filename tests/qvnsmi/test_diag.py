"""qvnsmi diag: each check on a machine that shows it, the table and the
JSON document (validated against its schema), the exit statuses."""
import json
import os
import re
import time

import pytest

from conftest import DOCS, NOBODY, copy_gpu, run

FATAL = "device/aer_dev_fatal"
NONFATAL = "device/aer_dev_nonfatal"


@pytest.fixture(scope="module")
def diag_validator():
    import jsonschema

    with open(os.path.join(DOCS, "qvnsmi-diag.schema.json")) as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    return jsonschema.Draft7Validator(schema)


def diag(args, scenario=None, user=None, validator=None):
    """qvnsmi diag --json ARGS: (exit status, document)."""
    result = run(["diag", "--json"] + list(args), scenario=scenario, user=user)
    assert result.stdout, result.stderr
    document = json.loads(result.stdout)
    if validator is not None:
        errors = sorted(validator.iter_errors(document), key=str)
        assert not errors, "\n".join(str(e) for e in errors[:5])
    return result.returncode, document


def checks_of(document, gpu):
    return {check["name"]: check for check in document["gpus"][gpu]["checks"]}


def test_built_in_machine(diag_validator):
    status, document = diag([], validator=diag_validator)
    assert status == 6
    assert document["level"] == 1
    assert document["result"] == "warn"
    assert document["presence"] == {
        "result": "pass", "reason_code": "ok", "missing": [], "unread": 0,
        "reason": "2 GPUs on the bus, 2 GPUs read, each driven by qvngpu",
        "next_step": "nothing to do"}
    gpu0, gpu1 = document["gpus"]
    assert (gpu0["index"], gpu0["bus_id"], gpu0["result"]) == (0, "0000:03:00.0", "pass")
    assert [c["name"] for c in gpu0["checks"]] == [
        "pcie.link", "pcie.errors", "temperature", "temperature.control", "fan", "power",
        "sensors"]
    assert {c["result"] for c in gpu0["checks"]} == {"pass"}
    assert gpu1["result"] == "warn"
    link = checks_of(document, 1)["pcie.link"]
    assert (link["result"], link["reason_code"]) == ("warn", "link_degraded")
    assert link["reason"] == "trained at 8.0 GT/s x8 of 16.0 GT/s x16"
    errors = checks_of(document, 1)["pcie.errors"]
    assert (errors["result"], errors["reason_code"]) == ("pass", "aer_correctable")
    assert "3 correctable" in errors["reason"]


def test_table_has_a_verdict_per_gpu_and_for_the_machine():
    result = run(["diag"])
    assert result.returncode == 6
    lines = result.stdout.splitlines()
    assert lines[0] == "GPU 0  0000:03:00.0  QVN TARVO A0"
    assert lines[1].split() == ["CHECK", "RESULT", "REASON", "NEXT", "STEP"]
    assert "GPU 0: pass" in lines
    assert "GPU 1: warn (pcie.link)" in lines
    assert lines[-1] == "Machine: warn (GPU 1)"
    link = next(line for line in lines if line.startswith("  pcie.link") and "warn" in line)
    assert "trained at 8.0 GT/s x8 of 16.0 GT/s x16" in link
    assert "reseat the card" in link
    presence = next(line for line in lines if line.startswith("  presence"))
    assert presence.split()[1] == "pass"


def test_a_normal_user_gets_skips_never_status_4(diag_validator):
    status, document = diag([], user=NOBODY, validator=diag_validator)
    assert status == 6
    sensors = checks_of(document, 0)["sensors"]
    assert (sensors["result"], sensors["reason_code"]) == ("skip", "needs_root")
    assert "need root: memory.total" in sensors["reason"]
    assert document["gpus"][0]["result"] == "pass"
    # The bus is read as any user may.
    assert document["presence"]["result"] == "pass"


def hwmon(gpu, **nodes):
    """A change of the GPU's hwmon nodes, applied to a scenario."""
    def change(scenario):
        scenario["gpus"][gpu]["hwmon_nodes"].update(nodes)
    return change


def aer(gpu, node, total_name, total):
    def change(scenario):
        scenario["gpus"][gpu]["nodes"][node] = {"raw": "%s %d\n" % (total_name, total)}
    return change


def full_link(scenario):
    scenario["gpus"][1]["nodes"]["device/current_link_speed"] = "16.0 GT/s PCIe"
    scenario["gpus"][1]["nodes"]["device/current_link_width"] = "16"


def link(speed, width):
    def change(scenario):
        scenario["gpus"][0]["nodes"]["device/current_link_speed"] = speed
        scenario["gpus"][0]["nodes"]["device/current_link_width"] = width
    return change


# change, GPU, check, result, reason code, a piece of the reason
CHECK_CASES = [
    (link("8.0 GT/s PCIe", "16"), 0, "pcie.link", "warn", "link_degraded",
     "trained at 8.0 GT/s x16 of 16.0 GT/s x16"),
    (link("16.0 GT/s PCIe", "4"), 0, "pcie.link", "warn", "link_degraded", "x4 of 16.0 GT/s x16"),
    (aer(0, FATAL, "TOTAL_ERR_FATAL", 1), 0, "pcie.errors", "fail", "aer_fatal", "1 fatal"),
    (aer(0, NONFATAL, "TOTAL_ERR_NONFATAL", 2), 0, "pcie.errors", "warn", "aer_nonfatal",
     "2 non-fatal"),
    (hwmon(0, temp1_input="90"), 0, "temperature", "fail", "near_critical",
     "90 C; upper threshold 85 C, critical 95 C (fails from 90 C)"),
    (hwmon(0, temp1_input="89"), 0, "temperature", "warn", "above_max", "89 C"),
    (hwmon(0, temp1_input="85"), 0, "temperature", "warn", "above_max", "85 C"),
    (hwmon(0, temp1_input="84"), 0, "temperature", "pass", "ok", "84 C"),
    (hwmon(0, temp1_ctrl_mode="0"), 0, "temperature.control", "warn", "control_off", "0 (off)"),
    (hwmon(0, fan1_input="0"), 0, "fan", "fail", "fan_stopped", "0 RPM; its minimum 1950 RPM"),
    (hwmon(0, fan1_input="1900"), 0, "fan", "warn", "fan_below_min", "1900 RPM"),
    (hwmon(0, power1_average="151"), 0, "power", "warn", "above_cap", "draws 151 W; cap 150 W"),
    (hwmon(0, power1_average="150"), 0, "power", "pass", "ok", "draws 150 W"),
    (hwmon(1, fan1_input={"value": "2000", "read_error": "EIO"}), 1, "sensors", "fail",
     "sensor_failed", "1 values could not be read: fan.speed"),
    # The fan check skips and points to the sensors check, which fails.
    (hwmon(1, fan1_input={"value": "2000", "read_error": "EIO"}), 1, "fan", "skip",
     "value_unreadable", "the fan speed or its minimum could not be read"),
]


@pytest.mark.parametrize("change,gpu,name,result,code,reason", CHECK_CASES)
def test_each_check(default_scenario, write_scenario, diag_validator, change, gpu, name, result,
                    code, reason):
    change(default_scenario)
    status, document = diag([], scenario=write_scenario(default_scenario),
                            validator=diag_validator)
    check = checks_of(document, gpu)[name]
    assert (check["result"], check["reason_code"]) == (result, code), check
    assert reason in check["reason"]
    # GPU 1's link warns on this machine; a read that failed fails.
    worst = "fail" if result == "fail" or code == "value_unreadable" else "warn"
    assert document["result"] == worst
    assert status == {"warn": 6, "fail": 7}[worst]


def test_all_passing_is_status_0(default_scenario, write_scenario):
    full_link(default_scenario)
    status, document = diag([], scenario=write_scenario(default_scenario))
    assert (status, document["result"]) == (0, "pass")
    assert run(["diag", "-i", "0"]).returncode == 0


def test_a_gpu_on_the_bus_without_its_card(default_scenario, write_scenario, diag_validator):
    default_scenario["pci"]["devices"].append(
        {"location": "0000:07:00.0", "device": "0x0a17", "revision": "0x01"})
    full_link(default_scenario)
    path = write_scenario(default_scenario)
    status, document = diag([], scenario=path, validator=diag_validator)
    assert status == 7
    presence = document["presence"]
    assert (presence["result"], presence["reason_code"]) == ("fail", "gpu_without_card")
    assert presence["missing"] == ["0000:07:00.0"]
    assert presence["reason"].startswith(
        "on the bus at 0000:07:00.0 but not driven by qvngpu (3 GPUs on the bus, 2 GPUs read)")
    assert [gpu["result"] for gpu in document["gpus"]] == ["pass", "pass"]
    assert document["result"] == "fail"
    table = run(["diag"], scenario=path)
    assert table.returncode == 7
    assert table.stdout.splitlines()[-1] == "Machine: fail (presence)"


def test_no_gpu_in_the_driver_but_some_on_the_bus(default_scenario, write_scenario,
                                                   diag_validator):
    default_scenario["gpus"] = []
    status, document = diag([], scenario=write_scenario(default_scenario),
                            validator=diag_validator)
    assert status == 7
    assert document["gpus"] == []
    assert document["presence"]["missing"] == ["0000:03:00.0", "0000:04:00.0"]


def test_no_gpu_anywhere_is_status_3(default_scenario, write_scenario):
    default_scenario["gpus"] = []
    default_scenario["pci"]["devices"] = [
        d for d in default_scenario["pci"]["devices"] if d.get("vendor") is not None]
    result = run(["diag"], scenario=write_scenario(default_scenario))
    assert result.returncode == 3
    assert result.stdout == ""
    assert result.stderr == "qvnsmi: no GPU found (is the qvngpu driver loaded?)\n"


@pytest.mark.parametrize("args,message", [
    (["diag", "-r", "3"], "--level"),
    (["diag", "--duration", "1"], "--duration goes with -r 2"),
    (["diag", "-r", "2", "--duration", "0"], "SEC is a number of seconds above 0"),
    (["diag", "--timeout", "-1"], "SEC is a number of seconds above 0"),
    (["diag", "--oob"], "diag checks the GPUs through the kernel driver, not out-of-band"),
    (["--json", "diag"], "diag has an output of its own"),
    (["-l", "1", "diag"], "diag has an output of its own"),
    (["diag", "--set-power-cap", "100"], "settings do not go with an output mode or a loop"),
])
def test_usage_errors(args, message):
    result = run(args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert message in result.stderr


def test_level_2_samples_for_its_duration(diag_validator):
    status, document = diag(["-r", "2", "--duration", "0.3"], validator=diag_validator)
    assert status == 6
    assert document["level"] == 2
    response = checks_of(document, 0)["response"]
    assert response["result"] == "pass"
    assert response["reason"].startswith("the slowest read took ")
    assert "(deadline 5.0 s)" in response["reason"]


def test_help_and_man_page_list_the_exit_statuses():
    help_text = run(["--help"]).stdout
    assert "6  diag: the worst result of the checks is a warning" in help_text
    assert "7  diag: a check failed" in help_text
    with open(os.path.join(DOCS, "qvnsmi.1")) as f:
        man = f.read()
    for name in ["presence", "pcie.link", "pcie.errors", "temperature", "temperature.control",
                 "fan", "power", "sensors", "response"]:
        assert "\n.B " + name + "\n" in man, name


def seventeen_gpus(scenario):
    """The built-in machine with fifteen more GPUs like GPU 1, each on the
    bus and driven by qvngpu: one past the library's sixteen."""
    devices = scenario["pci"]["devices"]
    like = next(d for d in devices if d["location"] == "0000:04:00.0")
    for card in range(2, 17):
        bus = 0x10 + card
        copy_gpu(scenario, 1, card, bus)
        device = {k: v for k, v in like.items() if k not in ("bar4", "board", "firmware", "cmcu")}
        device["location"] = "0000:%02x:00.0" % bus
        devices.append(device)
    return scenario


def test_seventeen_gpus_one_unread(default_scenario, write_scenario, diag_validator):
    status, document = diag([], scenario=write_scenario(seventeen_gpus(default_scenario)),
                            validator=diag_validator)
    assert status == 7
    presence = document["presence"]
    assert (presence["result"], presence["reason_code"]) == ("fail", "gpus_unread")
    assert (presence["missing"], presence["unread"]) == ([], 1)
    assert presence["reason"] == (
        "1 GPU is not read: the library reads at most 16 (17 GPUs on the bus, 16 GPUs read)")
    assert [gpu["index"] for gpu in document["gpus"]] == list(range(16))


def test_a_card_that_is_not_on_the_bus(default_scenario, write_scenario, diag_validator):
    default_scenario["pci"]["devices"] = [
        d for d in default_scenario["pci"]["devices"] if d["location"] != "0000:04:00.0"]
    status, document = diag([], scenario=write_scenario(default_scenario),
                            validator=diag_validator)
    assert status == 7
    presence = document["presence"]
    assert (presence["result"], presence["reason_code"]) == ("fail", "card_off_bus")
    assert presence["reason"] == (
        "the driver's GPU at 0000:04:00.0 is not on the PCI bus (1 GPU on the bus, 2 GPUs read)")
    assert presence["missing"] == []


def test_without_a_bus_listing_presence_skips(default_scenario, write_scenario, diag_validator):
    del default_scenario["pci"]
    full_link(default_scenario)
    status, document = diag([], scenario=write_scenario(default_scenario),
                            validator=diag_validator)
    assert (status, document["result"]) == (0, "pass")
    assert (document["presence"]["result"], document["presence"]["reason_code"]) == (
        "skip", "no_bus_listing")


def test_a_hung_gpu_fails_response_and_the_rest_is_judged(default_scenario, write_scenario,
                                                          diag_validator):
    """GPU 1's temperature node never answers: diag fails its response check
    within the deadline, judges GPU 0 as usual and ends at once."""
    default_scenario["gpus"][1]["hwmon_nodes"]["temp1_input"] = {
        "value": "41", "delay_ms": 3600000}
    path = write_scenario(default_scenario)
    for level in (["-r", "1"], ["-r", "2", "--duration", "0.3"]):
        start = time.monotonic()
        status, document = diag(level + ["--timeout", "0.3"], scenario=path,
                                validator=diag_validator)
        # The point of the test: it ends near its deadline, never waits for the node.
        assert time.monotonic() - start < 10, level
        assert status == 7
        gpu0, gpu1 = document["gpus"]
        assert gpu0["result"] == "pass"
        assert (gpu1["index"], gpu1["bus_id"], gpu1["result"]) == (1, "0000:04:00.0", "fail")
        checks = checks_of(document, 1)
        assert (checks["response"]["result"], checks["response"]["reason_code"]) == (
            "fail", "no_answer")
        assert checks["response"]["reason"] == (
            "a read did not finish within the deadline of 0.3 s")
        others = {c["reason_code"] for name, c in checks.items() if name != "response"}
        assert others == {"not_read"}
    table = run(["diag", "--timeout", "0.3"], scenario=path)
    assert table.returncode == 7
    assert table.stderr == ""  # ended by _exit, the stuck reader never met the shutdown
    assert "GPU 1: fail (response)" in table.stdout.splitlines()


def aer_sequence(totals_name, totals):
    return {"raw_sequence": ["%s %d\n" % (totals_name, total) for total in totals]}


@pytest.mark.parametrize("node,total_name,what", [
    ("device/aer_dev_correctable", "TOTAL_ERR_COR", "correctable"),
    ("device/aer_dev_nonfatal", "TOTAL_ERR_NONFATAL", "non-fatal"),
])
def test_level_2_warns_of_rising_error_counts(default_scenario, write_scenario, diag_validator,
                                              node, total_name, what):
    default_scenario["gpus"][0]["nodes"][node] = aer_sequence(total_name, range(0, 40, 2))
    path = write_scenario(default_scenario)
    status, document = diag(["-i", "0"], scenario=path, validator=diag_validator)
    assert (status, document["result"]) == (0, "pass"), "level 1 reads once: nothing rose"
    status, document = diag(["-i", "0", "-r", "2", "--duration", "0.3"], scenario=path,
                            validator=diag_validator)
    assert status == 6
    errors = checks_of(document, 0)["pcie.errors"]
    assert (errors["result"], errors["reason_code"]) == ("warn", "aer_rising")
    match = re.search(what + r" errors rose by (\d+) in ([0-9.]+) s \((\d+) per minute\)",
                      errors["reason"])
    assert match, errors["reason"]
    rise, seconds, per_minute = int(match[1]), float(match[2]), int(match[3])
    assert rise >= 2 and rise % 2 == 0
    assert seconds > 0
    assert per_minute > 0


def test_a_fatal_error_during_the_sample_fails(default_scenario, write_scenario):
    default_scenario["gpus"][0]["nodes"]["device/aer_dev_fatal"] = aer_sequence(
        "TOTAL_ERR_FATAL", [0, 0, 1])
    status, document = diag(["-i", "0", "-r", "2", "--duration", "0.3"],
                            scenario=write_scenario(default_scenario))
    assert status == 7
    assert checks_of(document, 0)["pcie.errors"]["reason_code"] == "aer_fatal"
