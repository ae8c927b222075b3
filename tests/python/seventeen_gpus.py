"""The seventeen-GPU machine of test_seventeen_gpus.py, made from the built-in
scenario: seventeen GPUs of the maker on the bus and as DRM cards, one more
than the library reads, and GPUs with limits of their own (GPU 0's fan takes
2200 to 4800 RPM and its driver publishes no highest power cap; GPU 1's power
cap goes to at most 250 W and its fan limits are wider than the library's).
CTest writes it before the tests run on it:

    python3 seventeen_gpus.py QVNSIM OUT
"""

from __future__ import annotations

import copy
from typing import Any, Dict

from scenario_builder import write_scenario

CARDS = 17


def bus_id(card: int) -> str:
    return f"0000:{3 + card:02x}:00.0"


def further_card(machine: Dict[str, Any], card: int) -> None:
    """Card `card` like the built-in GPU 1, with its bus function."""
    gpu = copy.deepcopy(machine["gpus"][1])
    gpu["card"], gpu["hwmon"] = card, 10 + card
    nodes = {name: spec for name, spec in gpu["nodes"].items() if not name.startswith("card1-")}
    nodes["qvn_dbdf"] = bus_id(card)
    gpu["nodes"] = nodes
    gpu.pop("statistics", None)
    machine["gpus"].append(gpu)
    machine["files"][f"/dev/dri/card{card}"] = {"raw": "", "mode": "0666", "statistics": True}
    devices = machine["pci"]["devices"]
    device = copy.deepcopy(next(d for d in devices if d["location"] == bus_id(0)))
    device["location"] = bus_id(card)
    device["bar4"]["base"] = f"0x{0xE0000000 + ((3 + card) << 24):016x}"
    devices.append(device)


def seventeen_gpus(builtin: Dict[str, Any]) -> Dict[str, Any]:
    machine = copy.deepcopy(builtin)
    machine["description"] = "Seventeen GPUs, and GPUs with limits of their own"
    for card in range(2, CARDS):
        further_card(machine, card)
    gpu0, gpu1 = (gpu["hwmon_nodes"] for gpu in machine["gpus"][:2])
    gpu0.update({"pwm1_min": "2200", "pwm1_max": "4800"})
    gpu0.pop("power1_cap_max", None)
    gpu1.update({"power1_cap_max": "250", "pwm1_min": "1000", "pwm1_max": "9000"})
    return machine


def main() -> None:
    write_scenario(seventeen_gpus)


if __name__ == "__main__":
    main()
