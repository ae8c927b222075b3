"""qvnsim record inside the virtual GPU (which serves the driver's real
paths): what it writes down of a machine, the stand-ins that replay its
processes, redaction, and a copy of a real tree."""
import os
import time

import pytest

from conftest import run
from record_support import faulty_machine, record


def test_stand_ins_bear_the_recorded_names_and_end_with_the_command(default_scenario,
                                                                   write_scenario):
    scenario = faulty_machine(default_scenario)
    # The stand-ins of this run: children of the qvnsim that runs the script.
    script = """
import os
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        args = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\\0")
        name = open("/proc/%s/comm" % pid).read().rstrip("\\n")
        parent = int(open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()[1])
    except OSError:
        continue
    if args[:2] == [b"qvnsim", b"stand-in"] and parent == os.getppid():
        print(pid, name)
"""
    result = run(None, scenario=write_scenario(scenario), command=["python3", "-c", script])
    assert result.returncode == 0, result.stderr
    stand_ins = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert sorted(stand_ins.values()) == ["-bash", "trainer"]
    for pid in stand_ins:
        with pytest.raises(ProcessLookupError):
            os.kill(int(pid), 0)


def test_the_recording_holds_the_machine_as_it_is(default_scenario, write_scenario, tmp_path):
    scenario = faulty_machine(default_scenario)
    scenario["files"]["/sys/kernel/debug/qvngpu/hung"] = {"raw": "never\n", "delay_ms": 60000}
    scenario["files"]["/sys/kernel/debug/qvngpu/pipe"] = {"fifo": True, "mode": "0600"}
    # A hung GPU: every hwmon node of card 3 blocks; its directory costs three
    # deadlines, not one for each of its 35 nodes.
    hung_gpu = scenario["gpus"][3]["hwmon_nodes"]
    for name in hung_gpu:
        hung_gpu[name] = {"raw": "1\n", "delay_ms": 60000}
    started = time.monotonic()
    recorded = record(tmp_path / "r.json", write_scenario(scenario),
                      args=("--interval", "0", "--timeout", "200"))
    assert time.monotonic() - started < 5
    files = recorded["files"]
    assert files["/sys/kernel/debug/qvngpu/hung"] == {"raw": "", "delay_ms": 400}
    for name in hung_gpu:
        path = "/sys/class/drm/card3/device/hwmon/hwmon13/" + name
        assert files[path] == {"raw": "", "delay_ms": 400}, path
    assert files["/sys/kernel/debug/qvngpu/pipe"] == {"fifo": True}
    assert files["/sys/class/drm/card0/device/hwmon/hwmon2/fan1_input"]["read_error"] == "EIO"
    assert files["/sys/class/drm/card1/device/hwmon/hwmon3/qvn_vbios"]["open_error"] == "EACCES"
    assert files["/sys/class/drm/card0-DP-1"] == {"link": "card0/card0-DP-1"}
    assert files["/sys/kernel/debug/qvngpu/gpu00/debug_dump"]["mode"] == "0400"
    assert files["/dev/dri/card3"] == {"raw": "", "mode": "0666", "statistics": True}
    assert "statistics" not in files["/dev/dri/renderD128"]
    card3 = recorded["card_statistics"]["/dev/dri/card3"]
    assert card3["gpu_result"] == -5
    processes = recorded["card_statistics"]["/dev/dri/card1"]["processes"]
    names = [(p["pid"], p.get("name")) for p in processes]
    assert names == [(1, None), (777, "trainer"), (778, "-bash"), (4000000000, None)]
    locations = [d["location"] for d in recorded["pci"]["devices"]]
    assert locations == ["0000:03:00.0", "0000:03:00.1", "0000:04:00.0", "0000:04:00.1",
                         "0000:05:00.0", "0000:06:00.0"]
    cut, unprobed = recorded["pci"]["devices"][4:]
    assert cut["bar4"] == {"base": "0x00000000e5000000", "size": "0x0005a000"}
    assert cut["firmware"]["vbios_version"] == "TARVO-A0-1.03.07"
    assert cut["cmcu"]["fan_speed"] == 0
    assert unprobed["probe_fails"] is True


def test_moving_values_are_recorded_as_drift(default_scenario, write_scenario, tmp_path):
    hwmon = default_scenario["gpus"][0]["hwmon_nodes"]
    hwmon["temp1_input"] = {"sequence": ["45", "50", "47"]}
    hwmon["power1_average"] = {"sequence": ["80", "90", "100"]}
    recorded = record(tmp_path / "r.json", write_scenario(default_scenario))
    files = recorded["files"]
    prefix = "/sys/class/drm/card0/device/hwmon/hwmon2/"
    assert files[prefix + "temp1_input"]["drift"] == {"min": 45, "max": 50, "step": 1}
    assert files[prefix + "temp1_input"]["raw"] == "45\n"
    assert files[prefix + "power1_average"]["drift"] == {"min": 80, "max": 100, "step": 10}
    assert "drift" not in files[prefix + "fan1_input"]


def test_redaction_replaces_ids_and_names_stably(default_scenario, write_scenario, tmp_path):
    scenario = faulty_machine(default_scenario)
    args = ("--interval", "0", "--redact")
    first = record(tmp_path / "first.json", write_scenario(scenario), args=args)
    text = (tmp_path / "first.json").read_text()
    for secret in ("QVN0A17F3C2", "QVN0A17F3D9", "0x1001", "0x2002", "trainer"):
        assert secret not in text
    chip = "/sys/class/drm/card%d/device/hwmon/hwmon%d/qvn_chip_id"
    assert first["files"][chip % (0, 2)]["raw"] == "chip-id-1\n"
    assert first["files"][chip % (1, 3)]["raw"] == "chip-id-2\n"
    names = [p.get("name") for p in first["card_statistics"]["/dev/dri/card1"]["processes"]]
    assert names == [None, "process-1", "process-2", None]
    second = record(tmp_path / "second.json", str(tmp_path / "first.json"), args=args)
    assert second == first


def write_tree(root, files):
    """Files (text), links ("-> target") and directories ("/") under root."""
    for path, content in files.items():
        full = root / path.lstrip("/")
        full.parent.mkdir(parents=True, exist_ok=True)
        if content == "/":
            full.mkdir(exist_ok=True)
        elif isinstance(content, str) and content.startswith("-> "):
            os.symlink(content[3:], full)
        elif isinstance(content, bytes):
            full.write_bytes(content)
        else:
            full.write_text(content)


def test_a_copy_of_a_real_tree_is_recorded_with_its_links_followed(tmp_path):
    pci = "/sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0"
    bar4 = bytearray(0x800000)
    bar4[0x58000 + 1688:0x58000 + 1692] = (0x01040066).to_bytes(4, "little")
    bar4[0x59000 + 104:0x59000 + 108] = b"VB-1"
    bar4[0x59000 + 168:0x59000 + 172] = (47).to_bytes(4, "little")
    resource = "".join("0x%016x 0x%016x 0x%016x\n" % ((0xe3000000, 0xe37fffff, 0x40200) if i == 4
                                                      else (0, 0, 0)) for i in range(13))
    write_tree(tmp_path, {
        "/sys/class/drm/card0": "-> ../../devices/pci0000:00/0000:00:01.0/0000:03:00.0/drm/card0",
        "/sys/class/drm/card0-DP-1":
            "-> ../../devices/pci0000:00/0000:00:01.0/0000:03:00.0/drm/card0/card0-DP-1",
        "/sys/class/drm/version": "drm 1.1.0 20060810\n",
        pci + "/drm/card0/device": "-> ../../../0000:03:00.0",
        pci + "/drm/card0/subsystem": "-> ../../../../../../class/drm",
        pci + "/drm/card0/card0-DP-1/status": "connected\n",
        pci + "/drm/card0/card0-DP-1/edid": b"\x00\xff\xfeA",
        pci + "/drm/card0/qvn_product_name": "QVN TARVO A0\n",
        pci + "/vendor": "0x1fae\n", pci + "/device": "0x0a17\n", pci + "/class": "0x030000\n",
        pci + "/revision": "0x01\n", pci + "/subsystem_vendor": "0x1fae\n",
        pci + "/subsystem_device": "0x0001\n",
        pci + "/config": b"\xae\x1f\x17\x0a" + bytes(252), pci + "/resource": resource,
        pci + "/resource4": bytes(bar4), pci + "/power/runtime_status": "active\n",
        pci + "/driver": "-> ../../../../bus/pci/drivers/qvngpu",
        pci + "/hwmon/hwmon2/temp1_input": "45\n",
        pci + "/hwmon/hwmon2/device": "-> ../../../0000:03:00.0",
        "/sys/bus/pci/drivers/qvngpu": "/",
        "/sys/bus/pci/devices/0000:03:00.0": "-> ../../../devices/pci0000:00/0000:00:01.0/0000:03:00.0",
        "/sys/bus/pci/devices/0000:00:01.0": "-> ../../../devices/pci0000:00/0000:00:01.0",
        "/sys/devices/pci0000:00/0000:00:01.0/vendor": "0x8086\n",
        "/dev/dri/card0": "",
    })
    # A name that is no text cannot stand in a scenario.
    with open(os.fsencode(str(tmp_path) + pci + "/drm/card0/") + b"bad\xffname", "w") as f:
        f.write("x\n")
    recorded = record(tmp_path / "r.json", args=("--interval", "0", "--root", str(tmp_path)))
    files = recorded["files"]
    card = "/sys/class/drm/card0"
    assert files[card]["dir"] and files[card + "/device"]["dir"]
    assert files[card + "/card0-DP-1/status"]["raw"] == "connected\n"
    assert files[card + "/card0-DP-1/edid"]["raw"] == "\x00\ufffd\ufffdA"
    assert not [path for path in files if "bad" in path]
    assert files["/sys/class/drm/card0-DP-1"] == {"link": "card0/card0-DP-1"}
    assert files[card + "/device/hwmon/hwmon2/temp1_input"]["raw"] == "45\n"
    assert files[card + "/device/hwmon/hwmon2/device"] == {"link": "../.."}
    # A link back into the driver's trees points at the same place there.
    assert files[card + "/subsystem"] == {"link": ".."}
    assert files[card + "/device/driver"] == {"link": "../../../../bus/pci/drivers/qvngpu"}
    for left_out in ("config", "resource", "resource4", "power"):
        assert card + "/device/" + left_out not in files
    assert "statistics" not in files["/dev/dri/card0"]
    [gpu] = recorded["pci"]["devices"]
    assert gpu["location"] == "0000:03:00.0" and gpu["driver"] == "qvngpu"
    assert gpu["bar4"] == {"base": "0x00000000e3000000", "size": "0x00800000"}
    assert gpu["board"]["fw_version"] == "0x01040066"
    assert gpu["firmware"] == {"vbios_version": "VB-1", "temperature": 47}
