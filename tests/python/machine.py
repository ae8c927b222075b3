"""What a scenario says the GPUs should read, worked out from the scenario's
own texts (never from the library or its header): the oracle of the tests."""

from __future__ import annotations

import os
import re
from typing import Any, Dict, List, Optional, Tuple, Type, Union

import pytest

import qvnml
from qvnml import Field, NoPermission, NotSupported, QvnmlError

Expected = Union[int, Type[QvnmlError]]

DEBUGFS = "/sys/kernel/debug/qvngpu"


def environment(name: str) -> str:
    """A setting that CTest passes to the tests."""
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set (the tests run through CTest)")
    return value


def content(spec: Any) -> Optional[str]:
    """What reading a node shows, without its line end; None when absent."""
    if spec is None:
        return None
    if isinstance(spec, str):
        return spec
    if "value" in spec:
        return str(spec["value"])
    if "raw" in spec:
        return str(spec["raw"]).rstrip("\n")
    return None


class Gpu:
    """A GPU of the scenario: card number, nodes, and the files it owns."""

    def __init__(self, machine: Dict[str, Any], spec: Dict[str, Any]) -> None:
        self.machine = machine
        self.spec = spec
        self.card = int(spec["card"])

    def node(self, name: str) -> Optional[str]:
        return content(self.spec.get("nodes", {}).get(name))

    def hwmon(self, name: str) -> Optional[str]:
        return content(self.spec.get("hwmon_nodes", {}).get(name))

    def file(self, path: str) -> Optional[str]:
        return content(self.machine.get("files", {}).get(path))

    @property
    def name(self) -> str:
        return self.node("qvn_product_name") or ""

    @property
    def bus_id(self) -> str:
        return self.node("qvn_dbdf") or ""

    @property
    def chip_id(self) -> str:
        return self.hwmon("qvn_chip_id") or ""


def gpus(machine: Dict[str, Any]) -> List[Gpu]:
    """The scenario's GPUs in card-number order."""
    return sorted((Gpu(machine, spec) for spec in machine["gpus"]), key=lambda gpu: gpu.card)


def has_statistics(machine: Dict[str, Any], card: int) -> bool:
    """Whether the DRM device node of a card answers the statistics request."""
    spec = machine.get("files", {}).get(f"/dev/dri/card{card}")
    if isinstance(spec, dict) and bool(spec.get("statistics")):
        return True
    return any(gpu["card"] == card and "statistics" in gpu for gpu in machine["gpus"])


def statistics(machine: Dict[str, Any], card: int) -> Dict[str, Any]:
    """The answer of a card's DRM node to the statistics request: the
    machine's, with what the card's own statistics (its GPU's, then those of
    its node in card_statistics) give in their place."""
    machine_wide = machine.get("statistics", {})
    answer = {
        "gpu": dict(machine_wide.get("gpu", {})),
        "processes": machine_wide.get("processes", []),
    }
    own = [gpu.get("statistics") for gpu in machine["gpus"] if gpu["card"] == card]
    own.append(machine.get("card_statistics", {}).get(f"/dev/dri/card{card}"))
    for part in own:
        if part:
            answer["gpu"].update(part.get("gpu", {}))
            answer["processes"] = part.get("processes", answer["processes"])
    return answer


def number(text: Optional[str]) -> Expected:
    """A node's number as the driver's reader takes it: blanks, a sign,
    digits, then a unit word or nothing."""
    if text is None:
        return NotSupported
    found = re.fullmatch(r"\s*([+-]?\d+)(\s+\S.*)?\s*", text, re.S)
    return int(found.group(1)) if found else QvnmlError


def link_speed(text: Optional[str]) -> Tuple[Expected, Expected]:
    """Tenths of GT/s and the PCIe generation of a link speed text."""
    if text is None:
        return NotSupported, NotSupported
    found = re.match(r"\s*(\d+(?:\.\d+)?)", text)
    if not found:
        return QvnmlError, QvnmlError
    tenths = round(float(found.group(1)) * 10)
    generations = {25: 1, 50: 2, 80: 3, 160: 4, 320: 5, 640: 6}
    return tenths, generations.get(tenths, 0)


def aer_total(text: Optional[str], key: str) -> Expected:
    if text is None:
        return NotSupported
    found = re.search(rf"^{key} (\d+)$", text, re.M)
    return int(found.group(1)) if found else QvnmlError


def util(text: Optional[str], label: str) -> Expected:
    if text is None:
        return NotSupported
    found = re.search(rf"^{label} Utilisation:\s*(\d+)%", text, re.M)
    return int(found.group(1)) if found else QvnmlError


def pools(text: Optional[str]) -> Dict[Field, Expected]:
    """The memory fields of a debug dump (free, total and used of both pools)."""
    fields = (
        Field.MEM_FB_FREE,
        Field.MEM_FB_TOTAL,
        Field.MEM_FB_USED,
        Field.MEM_SYS_FREE,
        Field.MEM_SYS_TOTAL,
        Field.MEM_SYS_USED,
    )
    if text is None:
        return {field: NotSupported for field in fields}
    values: List[int] = []
    for pool in ("GPU_LOCAL", "SYSMEM"):
        found = re.search(rf"^{pool}.*Free Size: (\d+), Total Size: (\d+)", text, re.M)
        assert found, f"the scenario's dump has no {pool} line"
        free, total = int(found.group(1)), int(found.group(2))
        values += [free, total, total - free]
    return dict(zip(fields, values))


def display(gpu: Gpu) -> int:
    texts = [gpu.node(f"card{gpu.card}-{connector}/status") for connector in ("HDMI-A-1", "DP-1")]
    return 1 if "connected" in texts else 0


def expected_fields(gpu: Gpu, root: bool) -> Dict[Field, Expected]:
    """Every field of a GPU: its value, or the class of its error."""
    hwmon = {
        Field.TEMP_INPUT: "temp1_input",
        Field.TEMP_HIGHEST: "temp1_highest",
        Field.TEMP_MIN: "temp1_min",
        Field.TEMP_MAX: "temp1_max",
        Field.TEMP_CRIT: "temp1_crit",
        Field.TEMP_CTRL_MODE: "temp1_ctrl_mode",
        Field.TEMP_GDDR: "qvn_gddr_temp",
        Field.VOLTAGE: "in0_input",
        Field.CURRENT: "curr1_input",
        Field.POWER_AVERAGE: "power1_average",
        Field.POWER_CAP: "power1_cap",
        Field.FAN_SPEED: "fan1_input",
        Field.FAN_MIN: "fan1_min",
        Field.FAN_MAX: "fan1_max",
        Field.FAN_PWM: "pwm1",
        Field.FAN_PWM_MIN: "pwm1_min",
        Field.FAN_PWM_MAX: "pwm1_max",
        Field.CLOCK_GDDR_PHYS: "qvn_gddr_phys_freq_mhz",
        Field.CLOCK_GFX: "qvn_gfx_freq_mhz",
        Field.CLOCK_ACPU: "qvn_acpu_freq_mhz",
        Field.CLOCK_CMCU: "qvn_cmcu_freq_mhz",
        Field.CLOCK_NDF: "qvn_ndf_freq_mhz",
        Field.PCIE_EVENT: "qvn_pcie_event",
        Field.GDDR_COUNT: "qvn_gddr_count",
        Field.POWER_CAP_MAX: "power1_cap_max",
    }
    values: Dict[Field, Expected] = {
        field: number(gpu.hwmon(node)) for field, node in hwmon.items()
    }
    speed, generation = link_speed(gpu.node("device/current_link_speed"))
    speed_max, generation_max = link_speed(gpu.node("device/max_link_speed"))
    values.update(
        {
            Field.PCIE_SPEED_CURRENT: speed,
            Field.PCIE_SPEED_MAX: speed_max,
            Field.PCIE_GEN_CURRENT: generation,
            Field.PCIE_GEN_MAX: generation_max,
            Field.PCIE_WIDTH_CURRENT: number(gpu.node("device/current_link_width")),
            Field.PCIE_WIDTH_MAX: number(gpu.node("device/max_link_width")),
            Field.PCIE_AER_CORRECTABLE: aer_total(
                gpu.node("device/aer_dev_correctable"), "TOTAL_ERR_COR"
            ),
            Field.PCIE_AER_FATAL: aer_total(gpu.node("device/aer_dev_fatal"), "TOTAL_ERR_FATAL"),
            Field.PCIE_AER_NONFATAL: aer_total(
                gpu.node("device/aer_dev_nonfatal"), "TOTAL_ERR_NONFATAL"
            ),
            Field.DISPLAY_CONNECTED: display(gpu),
        }
    )
    cores = number(gpu.hwmon("qvn_gpu_core"))
    values[Field.GPU_CORES] = (
        {0: 1, 12: 2, 123: 4}.get(cores, QvnmlError) if isinstance(cores, int) else cores
    )
    status = gpu.file(f"{DEBUGFS}/status") if gpu.card == 0 else None
    for field, label in (
        (Field.UTIL_GPU, "GPU"),
        (Field.UTIL_TDM, "TDM"),
        (Field.UTIL_GEOM, "GEOM"),
        (Field.UTIL_3D, "3D"),
        (Field.UTIL_CDM, "CDM"),
    ):
        # The driver's status file is not per GPU: only the GPU of minor
        # number 0 has these fields, for root.
        values[field] = (
            NotSupported if gpu.card != 0 else util(status, label) if root else NoPermission
        )
    memory = pools(gpu.file(f"{DEBUGFS}/gpu{gpu.card:02d}/debug_dump"))
    values.update(memory if root else {field: NoPermission for field in memory})
    assert set(values) == set(Field), "the oracle covers every field"
    return values


def outcome(value: Union[int, QvnmlError]) -> Expected:
    """A field value as the oracle writes it: the number, or the error's class."""
    return type(value) if isinstance(value, QvnmlError) else value


F = Field
# Each reading's dataclass and the field that each of its attributes shows.
READINGS: Dict[str, Tuple[type, Dict[str, Field]]] = {
    "temperature": (qvnml.Temperature, dict(
        gpu=F.TEMP_INPUT, memory=F.TEMP_GDDR, highest=F.TEMP_HIGHEST, threshold_min=F.TEMP_MIN,
        threshold_max=F.TEMP_MAX, threshold_crit=F.TEMP_CRIT, control_mode=F.TEMP_CTRL_MODE)),
    "power": (qvnml.Power, dict(
        draw=F.POWER_AVERAGE, cap=F.POWER_CAP, voltage=F.VOLTAGE, current=F.CURRENT)),
    "clocks": (qvnml.Clocks, dict(
        graphics=F.CLOCK_GFX, memory=F.CLOCK_GDDR_PHYS, acpu=F.CLOCK_ACPU, cmcu=F.CLOCK_CMCU,
        ndf=F.CLOCK_NDF)),
    "fan": (qvnml.Fan, dict(
        speed=F.FAN_SPEED, speed_min=F.FAN_MIN, speed_max=F.FAN_MAX, pwm=F.FAN_PWM,
        pwm_min=F.FAN_PWM_MIN, pwm_max=F.FAN_PWM_MAX)),
    "memory": (qvnml.Memory, dict(
        total=F.MEM_FB_TOTAL, used=F.MEM_FB_USED, free=F.MEM_FB_FREE,
        system_total=F.MEM_SYS_TOTAL, system_used=F.MEM_SYS_USED, system_free=F.MEM_SYS_FREE,
        gddr_devices=F.GDDR_COUNT)),
    "utilization": (qvnml.Utilization, dict(
        gpu=F.UTIL_GPU, tdm=F.UTIL_TDM, geom=F.UTIL_GEOM, three_d=F.UTIL_3D, cdm=F.UTIL_CDM)),
    "pcie": (qvnml.Pcie, dict(
        generation=F.PCIE_GEN_CURRENT, generation_max=F.PCIE_GEN_MAX,
        width=F.PCIE_WIDTH_CURRENT, width_max=F.PCIE_WIDTH_MAX,
        speed=F.PCIE_SPEED_CURRENT, speed_max=F.PCIE_SPEED_MAX,
        errors_correctable=F.PCIE_AER_CORRECTABLE, errors_fatal=F.PCIE_AER_FATAL,
        errors_nonfatal=F.PCIE_AER_NONFATAL, event=F.PCIE_EVENT)),
}

# Driver units per unit of the readings, where they differ: clocks in MHz,
# link speeds in GT/s.
PER_UNIT: Dict[Field, float] = {
    **dict.fromkeys((F.CLOCK_GFX, F.CLOCK_GDDR_PHYS, F.CLOCK_ACPU, F.CLOCK_CMCU, F.CLOCK_NDF), 1e6),
    F.PCIE_SPEED_CURRENT: 10,
    F.PCIE_SPEED_MAX: 10,
}


def expected_reading(name: str, values: Dict[Field, Expected]) -> Any:
    """The dataclass that a reading should give: each attribute its field's
    value in the dataclass's unit, None where the field fails."""
    make, attributes = READINGS[name]
    return make(
        **{attribute: in_unit(values[field], field) for attribute, field in attributes.items()}
    )


def in_unit(value: Expected, field: Field) -> Union[int, float, None]:
    if not isinstance(value, int):
        return None
    return value / PER_UNIT[field] if field in PER_UNIT else value
