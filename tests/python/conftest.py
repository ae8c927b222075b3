"""Fixtures of the Python package's tests.

The tests run inside the virtual GPU (``qvnsim run -- python -m pytest``),
with the package installed in a virtual environment and the library found
through the normal library search. CTest tells them where things are:

- QVNSIM: the virtual GPU's runner, which prints the built-in scenario;
- QVN_SCENARIO: the scenario file of the run (unset: the built-in one);
- QVN_LIBRARY, QVN_INCLUDE: the installed library and header directory;
- QVN_VERSION: the project's version; QVN_EXAMPLES: the example programs.
"""

from __future__ import annotations

import json
import os
import subprocess
from typing import Any, Dict, Iterator

import pytest

import qvnml
from machine import environment


@pytest.fixture(scope="session")
def scenario() -> Dict[str, Any]:
    """The machine of this run, as its scenario describes it."""
    path = os.environ.get("QVN_SCENARIO")
    if path:
        with open(path, encoding="utf-8") as file:
            loaded: Dict[str, Any] = json.load(file)
            return loaded
    printed = subprocess.run(
        [environment("QVNSIM"), "scenario"], check=True, capture_output=True, text=True
    ).stdout
    machine: Dict[str, Any] = json.loads(printed)
    return machine


@pytest.fixture
def session() -> Iterator[qvnml.Session]:
    with qvnml.Session() as opened:
        yield opened


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "slow: waits for the driver (the voltage and temperature setters)"
    )
