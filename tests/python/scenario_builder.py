"""The shared end of the scenario builders: each builds a machine from the
built-in scenario that `qvnsim scenario` prints and writes it as a file."""

import json
import subprocess
import sys
from typing import Any, Callable, Dict


def write_scenario(build: Callable[[Dict[str, Any]], Dict[str, Any]]) -> None:
    """Called as `python3 BUILDER.py QVNSIM OUT`: writes build(builtin) to OUT."""
    qvnsim, out = sys.argv[1:3]
    printed = subprocess.run(
        [qvnsim, "scenario"], check=True, capture_output=True, text=True
    ).stdout
    with open(out, "w", encoding="utf-8") as file:
        json.dump(build(json.loads(printed)), file, indent=1)
