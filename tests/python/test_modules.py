"""The package's modules stand in layers: none imports, directly or through
others, a module that imports it."""

from __future__ import annotations

import ast
from pathlib import Path
from typing import Dict, List, Set

import qvnml


def package_imports() -> Dict[str, Set[str]]:
    """Each module of the package with the modules of the package it imports
    (`from . import a`, `from .a import b`, `import qvnml.a`), wherever the
    import stands in it."""
    modules = {path.stem: path for path in Path(qvnml.__file__).parent.glob("*.py")}
    imports: Dict[str, Set[str]] = {}
    for name, path in modules.items():
        found: Set[str] = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                if node.module:
                    found.add(node.module.split(".")[0])
                else:
                    found.update(alias.name for alias in node.names)
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    parts = alias.name.split(".")
                    if parts[0] == "qvnml" and len(parts) > 1:
                        found.add(parts[1])
        imports[name] = found & set(modules)
    return imports


def circle_from(start: str, imports: Dict[str, Set[str]]) -> List[str]:
    """A way of imports that leads from start back to start, or []."""
    ways = [[start, module] for module in sorted(imports[start])]
    seen: Set[str] = set()
    while ways:
        way = ways.pop()
        if way[-1] == start:
            return way
        if way[-1] in seen:
            continue
        seen.add(way[-1])
        ways += [way + [module] for module in sorted(imports[way[-1]])]
    return []


def test_no_module_imports_one_that_imports_it() -> None:
    imports = package_imports()
    assert "_library" in imports and "_errors" in imports
    circles = {name: circle_from(name, imports) for name in imports}
    assert {name: way for name, way in circles.items() if way} == {}


def test_the_loaded_library_is_the_bottom_of_the_package() -> None:
    assert package_imports()["_library"] == {"capi"}
