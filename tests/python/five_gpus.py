"""The five-GPU machine of test_five_gpus.py, made from the built-in scenario.

Every GPU is the built-in GPU 0 with the values of its row in GPUS and the
numbers that grow with its card number (numbered()); the machine has no PCI
bus, and GPU 4 lacks a few of its driver's nodes (gpu_4_lacks()). CTest
writes it before the tests run on it:

    python3 five_gpus.py QVNSIM OUT
"""

from __future__ import annotations

import copy
import re
from typing import Any, Dict, NamedTuple, Optional

from scenario_builder import write_scenario

DESCRIPTION = (
    "Five GPUs of the maker: handles past the registry's two, a domain other than 0, and GPU 4"
    " without a few nodes (no GDDR temperature, an unreadable highest temperature, a power cap"
    " the driver refuses, no DRM node, no debug dump)"
)
GIB = 1024**3
DEBUGFS = "/sys/kernel/debug/qvngpu"


class Gpu(NamedTuple):
    bus_id: str
    name: str
    link: str  # the link speed now, in GT/s
    width: int  # the link width now
    link_max: str
    cores: str  # the driver's core code (0: 1 core, 12: 2, 123: 4)
    display: Optional[str]  # the connector that shows "connected"


# What tells the five GPUs apart, in card order.
# fmt: off
GPUS = (
    #   bus id          product name       link    width  max     cores  display
    Gpu("0000:03:00.0", "QVN TARVO A0",    "16.0", 16,    "16.0", "0",   "DP-1"),
    Gpu("0000:04:00.0", "QVN TARVO A0",    "8.0",  8,     "16.0", "12",  None),
    Gpu("0000:0a:00.0", "QVN TARVO A0 #2", "5.0",  4,     "16.0", "123", "HDMI-A-1"),
    Gpu("0001:81:00.0", "QVN TARVO A0 #3", "2.5",  1,     "16.0", "12",  None),
    Gpu("0000:c1:00.0", "QVN TARVO A0 #4", "32.0", 16,    "32.0", "0",   None),
)
# fmt: on


def numbered(card: int) -> Dict[str, str]:
    """The hwmon values of a card that grow with its number (clocks in Hz,
    1600 MHz NDF on even cards and 1500 MHz on odd ones)."""
    values = {
        "qvn_gddr_phys_freq_mhz": 1_500_000_000 + 50_000_000 * card,
        "qvn_gfx_freq_mhz": 900_000_000 + 100_000_000 * card,
        "qvn_acpu_freq_mhz": 1_000_000_000 + 1_000_000 * card,
        "qvn_cmcu_freq_mhz": 800_000_000 + 1_000_000 * card,
        "qvn_ndf_freq_mhz": 1_600_000_000 if card % 2 == 0 else 1_500_000_000,
        "qvn_vbios": f"TARVO-A0-1.03.0{card}",
        "qvn_chip_id": f"QVN0A17F3E{card}",
        "qvn_fw_ver": f"1.4.10{card}",
        "qvn_gddr_count": 4 + 2 * card,
        "qvn_gpu_primary_id": f"0x100{card}",
        "qvn_gpu_primary_core_id": f"0x200{card}",
        "qvn_pcie_event": 9 * card,
        "qvn_gddr_temp": 50 + card,
        "in0_input": 800 + 10 * card,
        "curr1_input": 20 + card,
        "power1_average": 70 + 5 * card,
        "power1_cap": 150 + card,
        "temp1_input": 40 + card,
        "temp1_highest": 70 + card,
        "temp1_min": 10 + card,
        "temp1_max": 85 + card,
        "temp1_crit": 95 + card,
        "fan1_input": 2000 + 100 * card,
        "pwm1": 2000 + 100 * card,
    }
    return {node: str(value) for node, value in values.items()}


def with_value(spec: Any, text: str) -> Any:
    """A node's spec with another value, its mode and errors kept; values do
    not drift on this machine."""
    if not isinstance(spec, dict):
        return text
    kept = {key: item for key, item in spec.items() if key != "drift"}
    kept["value"] = text
    return kept


def with_total(aer_text: str, total_key: str, total: int) -> Dict[str, str]:
    """An AER counter file with another total."""
    return {"raw": re.sub(rf"^{total_key} \d+$", f"{total_key} {total}", aer_text, flags=re.M)}


def gpu_of(template: Dict[str, Any], card: int, gpu: Gpu) -> Dict[str, Any]:
    """Card `card` as the built-in GPU 0 with the row's and the card's values."""
    made = copy.deepcopy(template)
    made.pop("statistics", None)
    made["card"], made["hwmon"] = card, card + 2
    old = made["nodes"]
    nodes = {name: spec for name, spec in old.items() if not name.startswith("card0-")}
    nodes.update(
        {
            "qvn_product_name": gpu.name,
            "qvn_dbdf": gpu.bus_id,
            "device/current_link_speed": f"{gpu.link} GT/s PCIe",
            "device/current_link_width": str(gpu.width),
            "device/max_link_speed": f"{gpu.link_max} GT/s PCIe",
            "device/aer_dev_correctable": with_total(
                old["device/aer_dev_correctable"]["raw"], "TOTAL_ERR_COR", 10 + card
            ),
            "device/aer_dev_fatal": with_total(
                old["device/aer_dev_fatal"]["raw"], "TOTAL_ERR_FATAL", card
            ),
            "device/aer_dev_nonfatal": with_total(
                old["device/aer_dev_nonfatal"]["raw"], "TOTAL_ERR_NONFATAL", 20 + card
            ),
        }
    )
    for connector in ("HDMI-A-1", "DP-1"):
        shown = "connected" if connector == gpu.display else "disconnected"
        nodes[f"card{card}-{connector}/status"] = shown
    made["nodes"] = nodes
    hwmon = made["hwmon_nodes"]
    for node, text in {**numbered(card), "qvn_gpu_core": gpu.cores}.items():
        hwmon[node] = with_value(hwmon[node], text)
    return made


def debug_dump(builtin: str, card: int) -> str:
    """The built-in GPU 0's dump with card `card`'s pools: (card + 1) GiB of
    GPU memory used and (card + 2) GiB of system memory."""
    for pool, used in (("GPU_LOCAL", card + 1), ("SYSMEM", card + 2)):
        found = re.search(rf"^{pool}.*Total Size: (\d+)", builtin, re.M)
        assert found, f"the built-in dump has no {pool} line"
        free = int(found.group(1)) - used * GIB
        builtin = re.sub(rf"^({pool}.*Free Size: )\d+", rf"\g<1>{free}", builtin, flags=re.M)
    return builtin


def files_of(builtin: Dict[str, Any], cards: int) -> Dict[str, Any]:
    """The driver's status file, and a DRM node and a debug dump per card."""
    files = {f"{DEBUGFS}/status": builtin[f"{DEBUGFS}/status"]}
    dump = builtin[f"{DEBUGFS}/gpu00/debug_dump"]
    for card in range(cards):
        files[f"/dev/dri/card{card}"] = copy.deepcopy(builtin["/dev/dri/card0"])
        files[f"{DEBUGFS}/gpu{card:02d}/debug_dump"] = {
            **dump,
            "raw": debug_dump(dump["raw"], card),
        }
    return files


def gpu_4_lacks(machine: Dict[str, Any]) -> None:
    """No GDDR temperature, an unreadable highest temperature, a power cap the
    driver refuses, no DRM node and no debug dump."""
    hwmon = machine["gpus"][4]["hwmon_nodes"]
    hwmon["qvn_gddr_temp"] = None
    hwmon["temp1_highest"] = "N/A"
    hwmon["power1_cap"]["write_error"] = "EIO"
    del machine["files"]["/dev/dri/card4"]
    del machine["files"][f"{DEBUGFS}/gpu04/debug_dump"]


def five_gpus(builtin: Dict[str, Any]) -> Dict[str, Any]:
    template = builtin["gpus"][0]
    machine = {
        "description": DESCRIPTION,
        "gpus": [gpu_of(template, card, gpu) for card, gpu in enumerate(GPUS)],
        "files": files_of(builtin["files"], len(GPUS)),
        "statistics": builtin["statistics"],
    }
    gpu_4_lacks(machine)
    return machine


def main() -> None:
    write_scenario(five_gpus)


if __name__ == "__main__":
    main()
