"""The settings that wait for the driver say so, then confirm what the GPU
reports."""
import time

import pytest

from settings_support import set_and_read

WAITS = [
    ("--set-voltage", "800", "in0_input", "core voltage", "800 mV", "about 1 s", 1.0),
    ("--set-temp-threshold", "min=20", "temp1_min", "lower temperature threshold", "20 C",
     "about 7 s", 7.0),
    ("--set-temp-threshold", "max=80", "temp1_max", "upper temperature threshold", "80 C",
     "about 7 s", 7.0),
    ("--set-temp-threshold", "crit=90", "temp1_crit", "critical temperature threshold", "90 C",
     "about 7 s", 7.0),
]


@pytest.mark.parametrize("option,value,node,what,shown,wait,seconds", WAITS,
                         ids=[row[3] for row in WAITS])
def test_waiting_setting(option, value, node, what, shown, wait, seconds):
    started = time.monotonic()
    status, out, err, node_text = set_and_read([option, value, "-i", "1"], node, gpu=1)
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
