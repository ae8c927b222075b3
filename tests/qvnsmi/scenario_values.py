"""What the tool must show for a scenario, worked out from the scenario
itself in the units of --format=csv,nounits."""
import re

MIB = 1024 * 1024

# Field: hwmon node and divisor (driver units per shown unit).
HWMON = {
    "temperature.gpu": ("temp1_input", 1),
    "temperature.memory": ("qvn_gddr_temp", 1),
    "temperature.highest": ("temp1_highest", 1),
    "temperature.min": ("temp1_min", 1),
    "temperature.max": ("temp1_max", 1),
    "temperature.crit": ("temp1_crit", 1),
    "temperature.control_mode": ("temp1_ctrl_mode", 1),
    "power.draw": ("power1_average", 1),
    "power.limit": ("power1_cap", 1),
    "power.max_limit": ("power1_cap_max", 1),
    "voltage": ("in0_input", 1),
    "current": ("curr1_input", 1),
    "fan.speed": ("fan1_input", 1),
    "fan.min": ("fan1_min", 1),
    "fan.max": ("fan1_max", 1),
    "fan.pwm": ("pwm1", 1),
    "fan.pwm_min": ("pwm1_min", 1),
    "fan.pwm_max": ("pwm1_max", 1),
    "clocks.gr": ("qvn_gfx_freq_mhz", 10**6),
    "clocks.mem": ("qvn_gddr_phys_freq_mhz", 10**6),
    "clocks.acpu": ("qvn_acpu_freq_mhz", 10**6),
    "clocks.cmcu": ("qvn_cmcu_freq_mhz", 10**6),
    "clocks.ndf": ("qvn_ndf_freq_mhz", 10**6),
    "memory.gddr_count": ("qvn_gddr_count", 1),
    "pcie.event": ("qvn_pcie_event", 1),
}
TEXTS = {
    "uuid": "qvn_chip_id", "serial": "qvn_chip_id", "vbios_version": "qvn_vbios",
    "fw_version": "qvn_fw_ver", "primary_id": "qvn_gpu_primary_id",
    "primary_core_id": "qvn_gpu_primary_core_id", "asic_type": "qvn_asci_type",
    "pci.mmbar_type": "qvn_pcie_mmbar_type",
}
CORES = {"0": 1, "12": 2, "123": 4}


def node_text(node):
    if isinstance(node, dict):
        return node.get("value", node.get("raw", ""))
    return node


def generation(speed_text):
    speed = float(speed_text.split()[0])
    return next(gen for gen, least in ((5, 32), (4, 16), (3, 8), (2, 5), (1, 0)) if speed >= least)


def aer_total(node, key):
    return int(re.search(key + r" (\d+)", node_text(node)).group(1))


def debugfs(scenario, path):
    return node_text(scenario["files"][path])


def expected_gpu(scenario, index, root=True):
    """Every field that the built-in machine gives for GPU `index`; the
    values that need root (or that the driver gives for minor 0 only) are
    missing when they are not readable."""
    gpu = scenario["gpus"][index]
    hwmon, nodes = gpu["hwmon_nodes"], gpu["nodes"]
    values = {"index": index, "name": node_text(nodes["qvn_product_name"]),
              "pci.bus_id": node_text(nodes["qvn_dbdf"]), "minor_number": gpu["card"]}
    for field, (node, divisor) in HWMON.items():
        values[field] = int(node_text(hwmon[node])) // divisor
    for field, node in TEXTS.items():
        values[field] = node_text(hwmon[node])
    values["cores"] = CORES[node_text(hwmon["qvn_gpu_core"])]
    for which, node in (("current", "current_link"), ("max", "max_link")):
        speed = node_text(nodes["device/%s_speed" % node])
        values["pcie.link.speed." + which] = float(speed.split()[0])
        values["pcie.link.gen." + which] = generation(speed)
        values["pcie.link.width." + which] = int(node_text(nodes["device/%s_width" % node]))
    for field, node, key in (("correctable", "aer_dev_correctable", "TOTAL_ERR_COR"),
                             ("fatal", "aer_dev_fatal", "TOTAL_ERR_FATAL"),
                             ("nonfatal", "aer_dev_nonfatal", "TOTAL_ERR_NONFATAL")):
        values["pcie.errors." + field] = aer_total(nodes["device/" + node], key)
    card = gpu["card"]
    values["display.active"] = int(any(
        node_text(nodes.get("card%d-%s/status" % (card, connector), "")) == "connected"
        for connector in ("HDMI-A-1", "DP-1")))
    dump_path = "/sys/kernel/debug/qvngpu/gpu%02d/debug_dump" % card
    if root and dump_path in scenario["files"]:
        dump = debugfs(scenario, dump_path)
        for pool, prefix in (("GPU_LOCAL", "memory."), ("SYSMEM", "memory.system.")):
            free, total = map(int, re.search(
                pool + r".*Free Size: (\d+), Total Size: (\d+)", dump).groups())
            values[prefix + "free"] = round(free / MIB)
            values[prefix + "total"] = round(total / MIB)
            values[prefix + "used"] = round((total - free) / MIB)
    if root and card == 0:
        status = debugfs(scenario, "/sys/kernel/debug/qvngpu/status")
        for engine, label in (("gpu", "GPU"), ("tdm", "TDM"), ("geom", "GEOM"), ("3d", "3D"),
                              ("cdm", "CDM")):
            values["utilization." + engine] = int(
                re.search(r"^%s Utilisation: (\d+)%%" % label, status, re.M).group(1))
    return values


def card_processes(scenario, index):
    """The driver's per-process records that GPU `index`'s DRM node answers
    with: its card's own statistics, or else the machine's."""
    card = scenario["gpus"][index]["card"]
    processes = scenario.get("statistics", {}).get("processes", [])
    own = (scenario["gpus"][index].get("statistics"),
           scenario.get("card_statistics", {}).get("/dev/dri/card%d" % card))
    for statistics in own:
        if statistics and "processes" in statistics:
            processes = statistics["processes"]
    return processes


def expected_processes(scenario, index, caller):
    """(pid, GPU memory in MiB) of each process that GPU `index` lists;
    `caller` is the pid of the process that asks."""
    return [(caller if record["pid"] == "caller" else record["pid"],
             round(record["counters"].get("MemoryUsageAllocGPUMemLMA", 0) / MIB))
            for record in card_processes(scenario, index)]
