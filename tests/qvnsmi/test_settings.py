"""The settings that do not wait: written and read back as root, refused
before anything happens for a normal user and for values out of range."""
import pytest

from conftest import NOBODY
from settings_support import node_of, set_and_read


def ids(rows):
    return [row[0] + "=" + row[1] for row in rows]


# Option, value, what the node then holds, what the tool says.
QUICK = [
    ("--set-gfx-clock", "1200", "1200000000",
     "graphics clock set to 1200 MHz; the GPU reports 1200 MHz"),
    ("--set-gfx-clock", "50", "50000000", "graphics clock set to 50 MHz; the GPU reports 50 MHz"),
    ("--set-power-cap", "120", "120", "power cap set to 120 W; the GPU reports 120 W"),
    ("--set-fan-pwm", "5998", "5998", "fan PWM set to 5998 RPM; the GPU reports 5998 RPM"),
    ("--set-temp-mode", "0", "0", "temperature control mode set to 0; the GPU reports 0"),
]

# Every setting with what its node holds before, for the refusals.
EVERY = [
    ("--set-gfx-clock", "1200", "1100000000"),
    ("--set-power-cap", "120", "150"),
    ("--set-voltage", "800", "840"),
    ("--set-fan-pwm", "3000", "2400"),
    ("--set-temp-mode", "0", "1"),
    ("--set-temp-threshold", "min=20", "10"),
    ("--set-temp-threshold", "max=80", "85"),
    ("--set-temp-threshold", "crit=90", "95"),
]


@pytest.mark.parametrize("option,value,now,said", QUICK, ids=ids(QUICK))
@pytest.mark.parametrize("gpu", [0, 1])
def test_setting_is_written_and_read_back(option, value, now, said, gpu):
    bus = {0: "0000:03:00.0", 1: "0000:04:00.0"}[gpu]
    status, out, err, node_text = set_and_read([option, value, "-i", str(gpu)],
                                               node_of(option, value), gpu)
    assert (status, err) == (0, "")
    assert out == "GPU %d %s: %s\n" % (gpu, bus, said)
    assert node_text == now


def test_a_setting_goes_to_every_gpu_without_i():
    status, out, _, node_text = set_and_read(["--set-power-cap", "99"], "power1_cap", gpu=1)
    assert status == 0
    assert out.splitlines() == ["GPU 0 0000:03:00.0: power cap set to 99 W; the GPU reports 99 W",
                                "GPU 1 0000:04:00.0: power cap set to 99 W; the GPU reports 99 W"]
    assert node_text == "99"


@pytest.mark.parametrize("option,value,before", EVERY, ids=ids(EVERY))
def test_a_normal_user_is_told_before_anything_happens(option, value, before):
    status, out, err, node_text = set_and_read([option, value], node_of(option, value),
                                               user=NOBODY)
    assert status == 4
    assert out == ""
    assert err == "qvnsmi: changing settings needs root; nothing was written\n"
    assert node_text == before


CLOCKS = "50 to 1500 MHz, a multiple of 50"
OUT_OF_RANGE = [
    ("--set-gfx-clock", "1225", CLOCKS),
    ("--set-gfx-clock", "0", CLOCKS),
    ("--set-gfx-clock", "1550", CLOCKS),
    ("--set-gfx-clock", "-50", CLOCKS),
    # The built-in GPUs publish power1_cap_max, 250 W, within the library's
    # 1 to 19999 W.
    ("--set-power-cap", "0", "1 to 250 W"),
    ("--set-power-cap", "251", "1 to 250 W"),
    ("--set-power-cap", "20000", "1 to 250 W"),
    ("--set-voltage", "760", "761 to 879 mV"),
    ("--set-voltage", "880", "761 to 879 mV"),
    ("--set-fan-pwm", "1949", "1950 to 5998 RPM"),
    ("--set-fan-pwm", "5999", "1950 to 5998 RPM"),
    ("--set-temp-mode", "2", "0 to 1"),
    ("--set-temp-mode", "-1", "0 to 1"),
    ("--set-temp-threshold", "min=10000", "0 to 9999 C"),
    # The library writes decimal digits only: a sign is refused here, before
    # the library would fail the call.
    ("--set-temp-threshold", "crit=-1", "0 to 9999 C"),
]


@pytest.mark.parametrize("option,value,accepted", OUT_OF_RANGE, ids=ids(OUT_OF_RANGE))
def test_a_value_out_of_range_is_refused_and_nothing_written(option, value, accepted):
    node = node_of(option, value)
    before = set_and_read(["--version"], node)[3]
    status, out, err, node_text = set_and_read([option, value], node)
    assert (status, out) == (5, "")
    assert err == ("qvnsmi: GPU 0 0000:03:00.0: %s %s: outside the accepted range (%s);"
                   " nothing was written\n" % (option, value, accepted))
    assert node_text == before


def own_limits(scenario):
    """GPU 0 with a fan that takes 2200 to 4800 RPM and no published power
    cap limit; GPU 1 with a power cap of at most 250 W and fan limits wider
    than the library's, and GPU 0's highest power cap unreadable."""
    gpu0, gpu1 = (gpu["hwmon_nodes"] for gpu in scenario["gpus"][:2])
    gpu0.update({"pwm1_min": "2200", "pwm1_max": "4800"})
    gpu0.pop("power1_cap_max", None)
    gpu1.update({"power1_cap_max": "250", "pwm1_min": "1000", "pwm1_max": "9000"})
    return scenario


# Option, value, GPU, the range it is refused for (None: it is written).
OWN_LIMITS = [
    ("--set-fan-pwm", "2199", 0, "2200 to 4800 RPM"),
    ("--set-fan-pwm", "4801", 0, "2200 to 4800 RPM"),
    ("--set-fan-pwm", "2200", 0, None),
    ("--set-fan-pwm", "4800", 0, None),
    ("--set-fan-pwm", "1949", 1, "1950 to 5998 RPM"),  # the library's, the narrower
    ("--set-fan-pwm", "5999", 1, "1950 to 5998 RPM"),
    ("--set-power-cap", "251", 1, "1 to 250 W"),
    ("--set-power-cap", "250", 1, None),
    ("--set-power-cap", "300", 0, None),  # no limit published: the library's range
    ("--set-power-cap", "19999", 0, None),
    ("--set-power-cap", "20000", 0, "1 to 19999 W"),
]


@pytest.mark.parametrize("option,value,gpu,accepted", OWN_LIMITS,
                         ids=["%s=%s-gpu%d" % row[:3] for row in OWN_LIMITS])
def test_the_range_is_the_gpus_own_where_its_driver_publishes_it(
        default_scenario, write_scenario, option, value, gpu, accepted):
    scenario = write_scenario(own_limits(default_scenario))
    node = node_of(option, value)
    before = set_and_read(["--version"], node, gpu, scenario=scenario)[3]
    status, out, err, node_text = set_and_read([option, value, "-i", str(gpu)], node, gpu,
                                               scenario=scenario)
    bus = {0: "0000:03:00.0", 1: "0000:04:00.0"}[gpu]
    if accepted is None:
        assert (status, err, node_text) == (0, "", value)
        return
    assert (status, out) == (5, "")
    assert err == ("qvnsmi: GPU %d %s: %s %s: outside the accepted range (%s);"
                   " nothing was written\n" % (gpu, bus, option, value, accepted))
    assert node_text == before


def test_one_gpus_limit_stops_the_setting_on_every_gpu(default_scenario, write_scenario):
    scenario = write_scenario(own_limits(default_scenario))
    status, out, err, node_text = set_and_read(["--set-power-cap", "300"], "power1_cap", 0,
                                               scenario=scenario)
    assert (status, out, node_text) == (5, "", "150")
    assert err == ("qvnsmi: GPU 1 0000:04:00.0: --set-power-cap 300: outside the accepted range"
                   " (1 to 250 W); nothing was written\n")


@pytest.mark.parametrize("text", ["N/A", ""])
def test_a_limit_that_is_no_number_leaves_the_librarys_range(default_scenario, write_scenario,
                                                             text):
    default_scenario["gpus"][1]["hwmon_nodes"]["power1_cap_max"] = text
    scenario = write_scenario(default_scenario)
    status, _, err, node_text = set_and_read(["--set-power-cap", "300", "-i", "1"], "power1_cap",
                                             1, scenario=scenario)
    assert (status, err, node_text) == (0, "", "300")


@pytest.mark.parametrize("error,why", [
    ("EIO", "the driver's error: Input/output error"),
    ("EACCES", "the driver's error: Permission denied"),
    ("EBUSY", "the driver's error: Device or resource busy"),
    ("EINVAL", "the driver's error: Invalid argument (the value was refused)"),
])
def test_a_refused_write_says_why_and_what_the_gpu_reports(default_scenario, write_scenario,
                                                           error, why):
    scenario = default_scenario
    scenario["gpus"][0]["hwmon_nodes"]["power1_cap"] = {"value": "150", "mode": "0644",
                                                        "write_error": error}
    status, out, err, node_text = set_and_read(["--set-power-cap", "120", "-i", "0"], "power1_cap",
                                               scenario=write_scenario(scenario))
    assert status == 1
    assert out == ""
    assert err == ("qvnsmi: GPU 0 0000:03:00.0: the power cap was not set: %s; "
                   "the GPU reports 150 W\n" % why)
    assert node_text == "150"


@pytest.mark.parametrize("args,message", [
    (["--set-power-cap", "0x7a"], "--set-power-cap takes a whole number in decimal, not '0x7a'"),
    (["--set-power-cap", " 120"], "--set-power-cap takes a whole number in decimal, not ' 120'"),
    (["--set-power-cap", ""], "--set-power-cap takes a whole number in decimal, not ''"),
    (["--set-power-cap", "+120"], "--set-power-cap takes a whole number in decimal, not '+120'"),
    (["--set-power-cap", "1" * 3000], "not '" + "1" * 37 + "...'"),
    (["--set-temp-threshold", "max=0x50"], "crit=VALUE, not 'max=0x50'"),
    (["--set-temp-threshold", "max= 80"], "crit=VALUE, not 'max= 80'"),
])
def test_a_value_not_in_plain_decimal_is_a_usage_error(args, message):
    node = node_of(args[0], args[1])
    before = set_and_read(["--version"], node)[3]
    status, out, err, node_text = set_and_read(args + ["-i", "0"], node)
    assert (status, out, node_text) == (2, "", before)
    assert err.startswith("qvnsmi: ") and message in err
    assert len(err.splitlines()) == 1 and len(err) < 200


@pytest.mark.parametrize("args", [["--set-power-cap", "x"], ["--set-temp-threshold", "hot=90"],
                                  ["--set-power-cap", "120", "--json"],
                                  ["--set-power-cap", "120", "--oob"]])
def test_malformed_settings_are_usage_errors(args):
    status, out, err, node_text = set_and_read(args, "power1_cap")
    assert (status, out, node_text) == (2, "", "150")
    assert len(err.splitlines()) == 1
