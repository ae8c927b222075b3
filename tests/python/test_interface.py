"""The thin layer against the installed header and library: every record's
size, alignment and field offsets and every constant as the C compiler has
them, every function's types as the header declares them, every export."""

from __future__ import annotations

import ctypes
import subprocess
from pathlib import Path
from typing import Any, Dict, List, Tuple

import pytest

from machine import environment
from qvnml import capi


def constants() -> Dict[str, int]:
    named = dict(capi.STATUSES)
    named.update(capi.CONSTANTS)
    named.update({f"QVNML_FI_{field.name}": int(field) for field in capi.Field})
    named["QVNML_FI_COUNT"] = capi.QVNML_FI_COUNT
    return named


def layout_program() -> str:
    """A C program that prints, from the header, what the thin layer claims."""
    lines = [
        "#include <stdalign.h>",
        "#include <stddef.h>",
        "#include <stdio.h>",
        '#include "qvnml.h"',
        "int main(void) {",
    ]
    for record in capi.RECORDS:
        name = record.__name__
        lines.append(f'  printf("size {name} %zu\\n", sizeof({name}));')
        lines.append(f'  printf("align {name} %zu\\n", alignof({name}));')
        for field, *_ in record._fields_:
            lines.append(f'  printf("offset {name}.{field} %zu\\n", offsetof({name}, {field}));')
            lines.append(f'  printf("size {name}.{field} %zu\\n", sizeof((({name}*)0)->{field}));')
    for constant in constants():
        lines.append(f'  printf("constant {constant} %lld\\n", (long long)({constant}));')
    lines += ["  return 0;", "}"]
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def compiler_says(tmp_path_factory: pytest.TempPathFactory) -> Dict[str, int]:
    work = tmp_path_factory.mktemp("layout")
    source = work / "layout.c"
    source.write_text(layout_program())
    program = work / "layout"
    subprocess.run(
        [
            "cc",
            "-std=c11",
            "-Wall",
            "-Werror",
            "-I",
            environment("QVN_INCLUDE"),
            str(source),
            "-o",
            str(program),
        ],
        check=True,
    )
    printed = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    return {
        key: int(value) for key, value in (line.rsplit(" ", 1) for line in printed.splitlines())
    }


@pytest.mark.parametrize("record", capi.RECORDS, ids=[record.__name__ for record in capi.RECORDS])
def test_every_record_has_the_compilers_layout(record: Any, compiler_says: Dict[str, int]) -> None:
    name = record.__name__
    claimed = {f"size {name}": ctypes.sizeof(record), f"align {name}": ctypes.alignment(record)}
    for field, *_ in record._fields_:
        descriptor = getattr(record, field)
        claimed[f"offset {name}.{field}"] = descriptor.offset
        claimed[f"size {name}.{field}"] = descriptor.size
    assert claimed == {key: compiler_says[key] for key in claimed}


def test_every_constant_has_the_headers_number(compiler_says: Dict[str, int]) -> None:
    claimed = {f"constant {name}": value for name, value in constants().items()}
    assert claimed == {key: compiler_says[key] for key in claimed}


# The C++ type of a ctypes type as a prototype uses it. Qualifiers and enum
# types are taken off the header's side before the comparison: they do not
# change how a call passes its arguments.
_SCALARS = {
    ctypes.c_int32: "int32_t",
    ctypes.c_uint32: "uint32_t",
    ctypes.c_int64: "int64_t",
    ctypes.c_uint64: "uint64_t",
    ctypes.c_uint8: "uint8_t",
    ctypes.c_char: "char",
    ctypes.c_char_p: "char*",
}


def cpp_type(kind: Any) -> str:
    if kind is None:
        return "void"
    if kind in _SCALARS:
        return _SCALARS[kind]
    if issubclass(kind, ctypes._Pointer):
        return cpp_type(kind._type_) + "*"
    if kind is capi.pci_device:
        return "struct pci_device"
    assert issubclass(kind, ctypes.Structure), kind
    return str(kind.__name__)


SIGNATURE_CHECK = """
#include <cstdint>
#include <type_traits>
#include "qvnml.h"
template <class T, class = void> struct plain { using type = T; };
template <class T> struct plain<T, std::enable_if_t<std::is_enum_v<T>>> {
  using type = std::underlying_type_t<T>;
};
template <class T> struct plain<T*, void> {
  using type = typename plain<std::remove_cv_t<T>>::type*;
};
template <class F> struct signature;
template <class R, class... A> struct signature<R(A...) noexcept> {
  using type = typename plain<R>::type(typename plain<A>::type...);
};
template <class R, class... A> struct signature<R(A...)> {
  using type = typename plain<R>::type(typename plain<A>::type...);
};
#define SAME(name, claimed) \\
  static_assert(std::is_same_v<signature<decltype(name)>::type, claimed>, #name " is " #claimed)
"""


def test_every_function_has_the_headers_types(tmp_path: Path) -> None:
    checks = [
        f"SAME({name}, {cpp_type(restype)}({', '.join(cpp_type(kind) for kind in argtypes)}));"
        for name, restype, argtypes in capi.PROTOTYPES
    ]
    source = tmp_path / "signatures.cpp"
    source.write_text(SIGNATURE_CHECK + "\n".join(checks) + "\n")
    compiled = subprocess.run(
        ["c++", "-std=c++17", "-fsyntax-only", "-I", environment("QVN_INCLUDE"), str(source)],
        capture_output=True,
        text=True,
    )
    assert compiled.returncode == 0, compiled.stderr


def test_the_thin_layer_declares_every_export_once() -> None:
    printed = subprocess.run(
        ["nm", "-D", "--defined-only", environment("QVN_LIBRARY")],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    exported = sorted(line.split()[-1] for line in printed.splitlines() if line.strip())
    declared: List[str] = [name for name, _, _ in capi.PROTOTYPES] + [name for name, _ in capi.DATA]
    assert sorted(declared) == exported


def test_the_data_objects_read_in_place() -> None:
    library = capi.load()
    names = capi.meminfo(library)
    assert (len(names), names[0], names[13], names[21]) == (
        23,
        "PID",
        "MemoryUsageAllocGPUMemLMA",
        "MemoryUsageTotal",
    )
    registry = capi.registry(library)
    assert ctypes.addressof(registry) == ctypes.addressof(capi.registry(library))
    assert library.qvnml_init() == capi.QVNML_SUCCESS
    handle = ctypes.POINTER(capi.qvnml_device_t)()
    assert library.qvnml_device_get_handle_by_index(1, ctypes.byref(handle)) == capi.QVNML_SUCCESS
    assert ctypes.addressof(handle.contents) == ctypes.addressof(registry.devices[1])
    assert registry.device_count == 2
    assert library.qvnml_shutdown() == capi.QVNML_SUCCESS


def test_prototypes_convert_arguments_as_c_does() -> None:
    library = capi.load()
    numbers: Tuple[ctypes.c_uint64, ...] = tuple(ctypes.c_uint64() for _ in range(4))
    assert library.parse_dbdf(b"0001:c1:1f.7", *(ctypes.byref(n) for n in numbers)) == 0
    assert [n.value for n in numbers] == [1, 0xC1, 0x1F, 7]
    assert library.convert_freq_str2_int(b"1.1G") == 1100
    assert library.GCoreVoltageStr(96) == b"840mV"
    with pytest.raises(ctypes.ArgumentError):
        library.qvnml_device_get_count(ctypes.byref(ctypes.c_int64()))
