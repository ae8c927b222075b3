"""The settings that wait for the driver say so, then confirm what the GPU
reports."""
import time

import pytest

from settings_support import node_of, set_and_read

WAITS = [
    ("--set-voltage", "800", "core voltage", "800 mV", "about 1 s", 1.0),
    ("--set-temp-threshold", "min=20", "lower temperature threshold", "20 C", "about 7 s", 7.0),
    ("--set-temp-threshold", "max=80", "upper temperature threshold", "80 C", "about 7 s", 7.0),
    ("--set-temp-threshold", "crit=90", "critical temperature threshold", "90 C", "about 7 s",
     7.0),
]


@pytest.mark.parametrize("option,value,what,shown,wait,seconds", WAITS,
                         ids=[row[2] for row in WAITS])
def test_waiting_setting(option, value, what, shown, wait, seconds):
    started = time.monotonic()
    status, out, err, node_text = set_and_read([option, value, "-i", "1"], node_of(option, value),
                                               gpu=1)
    took = time.monotonic() - started
    assert (status, err) == (0, "")
    assert out == ("GPU 1 0000:04:00.0: setting the %s to %s, waiting %s for the driver...\n"
                   "GPU 1 0000:04:00.0: %s set to %s; the GPU reports %s\n"
                   % (what, shown, wait, what, shown, shown))
    assert node_text == value.split("=")[-1]
    assert took >= seconds


def test_temperature_control_that_does_not_come_back_is_an_error(default_scenario,
                                                                  write_scenario):
    scenario = default_scenario
    scenario["gpus"][0]["hwmon_nodes"]["temp1_ctrl_mode"] = {
        "value": "1", "mode": "0644", "write_errors": [0, "EIO"]}
    status, out, err, node_text = set_and_read(["--set-temp-threshold", "max=80", "-i", "0"],
                                               "temp1_max", scenario=write_scenario(scenario))
    assert status == 1
    assert node_text == "80"
    assert err == "qvnsmi: GPU 0 0000:03:00.0: temperature control did not come back on (mode 0)\n"


def test_a_threshold_leaves_temperature_control_off_when_it_was(default_scenario,
                                                                 write_scenario):
    # The library's setter switches control off and on: the tool switches
    # it back off, and says so.
    scenario = default_scenario
    scenario["gpus"][1]["hwmon_nodes"]["temp1_ctrl_mode"] = {"value": "0", "mode": "0644"}
    status, out, err, node_text = set_and_read(["--set-temp-threshold", "max=80", "-i", "1"],
                                               "temp1_ctrl_mode", gpu=1,
                                               scenario=write_scenario(scenario))
    assert (status, err, node_text) == (0, "", "0")
    assert out.splitlines()[1:] == [
        "GPU 1 0000:04:00.0: upper temperature threshold set to 80 C; the GPU reports 80 C",
        "GPU 1 0000:04:00.0: temperature control mode set back to 0, as the GPU had it"]
