"""Records the virtual GPU with qvnsim record, and the machines recorded."""
import copy
import json
import subprocess

from conftest import QVNSIM, copy_gpu, run


def record(out, scenario=None, live=False, args=("--interval", "0")):
    """Records the virtual GPU (the built-in machine, or `scenario`) into out."""
    result = run(None, scenario=scenario, live=live,
                 command=[QVNSIM, "record"] + list(args) + [str(out)], timeout=30)
    assert result.returncode == 0, result.stderr
    subprocess.run([QVNSIM, "check", str(out)], check=True, capture_output=True)
    with open(out) as f:
        return json.load(f)


def faulty_machine(default_scenario):
    """Four GPUs, with unreadable and failing nodes, a GPU whose statistics
    fail, a BAR4 that cuts the firmware's windows off, a GPU on the bus that
    cannot be probed, and named processes (as a recording has them)."""
    scenario = copy.deepcopy(default_scenario)
    copy_gpu(scenario, 0, 2, 0x05)
    third = copy_gpu(scenario, 1, 3, 0x06)
    devices = scenario["pci"]["devices"]
    for location, changes in (("0000:05:00.0", {"bar4": {"base": "0xe5000000", "size": "0x5a000"}}),
                              ("0000:06:00.0", {"probe_fails": True})):
        gpu = copy.deepcopy(devices[2])
        gpu.update(location=location, **changes)
        devices.append(gpu)
    third["statistics"] = {"gpu_result": -5}
    scenario["gpus"][0]["hwmon_nodes"]["fan1_input"] = {"value": "2400", "read_error": "EIO"}
    scenario["gpus"][1]["hwmon_nodes"]["qvn_vbios"] = {"value": "x", "open_error": "EACCES"}
    scenario["gpus"][1]["statistics"]["processes"] += [
        {"pid": 777, "name": "trainer", "counters": {"MemoryUsageAllocGPUMemLMA": 1 << 20,
                                                       "MemoryUsageTotal": 2 << 20}},
        {"pid": 778, "name": "-bash", "counters": {"MemoryUsageTotal": 4096}},
        # Above any pid_max: a process that has ended.
        {"pid": 4000000000, "counters": {"MemoryUsageTotal": 8192}}]
    return scenario
