"""Build script: the package's version is the library's.

The one source of the version is the project version of the CMake build
(``project(qvnsmi VERSION ...)`` in the checkout's CMakeLists.txt, beside
this directory); a source distribution carries it in its PKG-INFO.
Everything else is declared in pyproject.toml.
"""

import re
from pathlib import Path

from setuptools import setup

HERE = Path(__file__).resolve().parent


def version() -> str:
    cmake = HERE.parent / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(
            r"^project\(\s*qvnsmi\s+VERSION\s+(\d+\.\d+\.\d+)\b", cmake.read_text(), re.M
        )
        if found is None:
            raise RuntimeError(f"{cmake} declares no project(qvnsmi VERSION ...)")
        return found.group(1)
    pkg_info = HERE / "PKG-INFO"
    if pkg_info.is_file():
        for line in pkg_info.read_text().splitlines():
            if line.startswith("Version: "):
                return line[len("Version: ") :]
    raise RuntimeError(f"no version: {cmake} is missing (build from the project's checkout)")


setup(version=version())
