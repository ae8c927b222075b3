"""The C interface of lib_qvnsmi.so, one to one.

This is the thin layer under qvnml: every record of qvnml.h as a
ctypes.Structure with the C name and the C layout, every status and enumeration
constant with its C name and number, and every exported function with its
argument and result types declared once, in PROTOTYPES. Nothing here converts,
checks or raises: calls behave exactly as in C (statuses come back as ints,
texts as bytes, buffers are the caller's).

Use load() to get the library with every prototype applied, and registry() and
meminfo() for its two exported data objects.
"""

from __future__ import annotations

import ctypes
import enum
from ctypes import (
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int,
    c_int32,
    c_int64,
    c_uint8,
    c_uint32,
    c_uint64,
)
from typing import Any, Dict, Optional, Sequence, Tuple, Type

#: The file name under which the normal library search finds the library.
LIBRARY_NAME = "lib_qvnsmi.so"

# --------------------------------------------------------------------------
# Status codes and other constants

qvnml_return_t = c_int32

QVNML_SUCCESS = 0
QVNML_ERROR_INVALID_ARGUMENT = 2
QVNML_ERROR_NOT_SUPPORTED = 3
QVNML_ERROR_NO_PERMISSION = 4
QVNML_ERROR_INSUFFICIENT_SIZE = 7
QVNML_ERROR_NOT_FOUND = 21
QVNML_ERROR_FAILED = -1

#: Every status code of the header, by its C name.
STATUSES: Dict[str, int] = {
    name: value
    for name, value in globals().items()
    if name == "QVNML_SUCCESS" or name.startswith("QVNML_ERROR_")
}

qvnml_pcie_err_type_t = c_uint32
QVNML_PCIE_ERR_CORRECTABLE = 0
QVNML_PCIE_ERR_FATAL = 1
QVNML_PCIE_ERR_NONFATAL = 2

#: The settings whose range qvnml_device_get_setting_range gives
#: (qvnml_setting_t), named after their setters.
qvnml_setting_t = c_uint32
QVNML_SETTING_GFX_CLOCK = 0
QVNML_SETTING_POWER_CAP = 1
QVNML_SETTING_CORE_VOLTAGE = 2
QVNML_SETTING_FAN_PWM1 = 3
QVNML_SETTING_TEMP_MIN = 4
QVNML_SETTING_TEMP_MAX = 5
QVNML_SETTING_TEMP_CRIT = 6
QVNML_SETTING_COUNT = 7

QVNML_STATS_IOCTL = 0xC010644C
QVNML_STATS_PROCESS_MEMORY = 1
QVNML_STATS_GPU = 2

#: The other constants of the header, by their C names.
CONSTANTS: Dict[str, int] = {
    name: value
    for name, value in globals().items()
    if name.startswith(("QVNML_PCIE_ERR_", "QVNML_SETTING_", "QVNML_STATS_"))
}


class Field(enum.IntEnum):
    """A number that qvnml_device_get_field_values reads (qvnml_field_t).

    The member names are the C names without QVNML_FI_; the numbers are fixed
    by the library's interface. Values are the driver's numbers in its units,
    except the PCIe speeds and generations; the readings of qvnml.Gpu convert
    them into clear units. Field, number and unit:

    TEMP_INPUT            0  degrees C, GPU temperature
    TEMP_HIGHEST          1  degrees C, highest GPU temperature recorded
    TEMP_MIN              2  degrees C, lower threshold
    TEMP_MAX              3  degrees C, upper threshold
    TEMP_CRIT             4  degrees C, critical threshold
    TEMP_CTRL_MODE        5  temperature control: 1 on, 0 off
    TEMP_GDDR             6  degrees C, memory temperature
    VOLTAGE               7  mV, core voltage
    CURRENT               8  A
    POWER_AVERAGE         9  W, average power
    POWER_CAP            10  W
    FAN_SPEED            11  RPM
    FAN_MIN              12  RPM
    FAN_MAX              13  RPM
    FAN_PWM              14  RPM, the fan speed the driver holds (pwm1)
    FAN_PWM_MIN          15  RPM, lowest setting
    FAN_PWM_MAX          16  RPM, highest setting
    CLOCK_GDDR_PHYS      17  Hz, memory clock
    CLOCK_GFX            18  Hz, graphics clock
    CLOCK_ACPU           19  Hz
    CLOCK_CMCU           20  Hz
    CLOCK_NDF            21  Hz
    PCIE_SPEED_CURRENT   22  tenths of GT/s
    PCIE_SPEED_MAX       23  tenths of GT/s
    PCIE_WIDTH_CURRENT   24  lanes
    PCIE_WIDTH_MAX       25  lanes
    PCIE_GEN_CURRENT     26  PCIe generation of the current speed (0: none)
    PCIE_GEN_MAX         27  PCIe generation of the maximum speed (0: none)
    PCIE_AER_CORRECTABLE 28  errors since boot
    PCIE_AER_FATAL       29  errors since boot
    PCIE_AER_NONFATAL    30  errors since boot
    PCIE_EVENT           31  bit flags, the driver's PCIe event word
    GPU_CORES            32  cores: 1, 2 or 4
    GDDR_COUNT           33  GDDR devices
    DISPLAY_CONNECTED    34  1 when a display is attached, else 0
    UTIL_GPU             35  percent; root only; GPU of minor number 0 only
    UTIL_TDM             36  percent; as above
    UTIL_GEOM            37  percent; as above
    UTIL_3D              38  percent; as above
    UTIL_CDM             39  percent; as above
    MEM_FB_FREE          40  bytes, GPU-local pool; root only; per GPU
    MEM_FB_TOTAL         41  bytes; as above
    MEM_FB_USED          42  bytes; as above
    MEM_SYS_FREE         43  bytes, system memory pool; as above
    MEM_SYS_TOTAL        44  bytes; as above
    MEM_SYS_USED         45  bytes; as above
    """

    TEMP_INPUT = 0
    TEMP_HIGHEST = 1
    TEMP_MIN = 2
    TEMP_MAX = 3
    TEMP_CRIT = 4
    TEMP_CTRL_MODE = 5
    TEMP_GDDR = 6
    VOLTAGE = 7
    CURRENT = 8
    POWER_AVERAGE = 9
    POWER_CAP = 10
    FAN_SPEED = 11
    FAN_MIN = 12
    FAN_MAX = 13
    FAN_PWM = 14
    FAN_PWM_MIN = 15
    FAN_PWM_MAX = 16
    CLOCK_GDDR_PHYS = 17
    CLOCK_GFX = 18
    CLOCK_ACPU = 19
    CLOCK_CMCU = 20
    CLOCK_NDF = 21
    PCIE_SPEED_CURRENT = 22
    PCIE_SPEED_MAX = 23
    PCIE_WIDTH_CURRENT = 24
    PCIE_WIDTH_MAX = 25
    PCIE_GEN_CURRENT = 26
    PCIE_GEN_MAX = 27
    PCIE_AER_CORRECTABLE = 28
    PCIE_AER_FATAL = 29
    PCIE_AER_NONFATAL = 30
    PCIE_EVENT = 31
    GPU_CORES = 32
    GDDR_COUNT = 33
    DISPLAY_CONNECTED = 34
    UTIL_GPU = 35
    UTIL_TDM = 36
    UTIL_GEOM = 37
    UTIL_3D = 38
    UTIL_CDM = 39
    MEM_FB_FREE = 40
    MEM_FB_TOTAL = 41
    MEM_FB_USED = 42
    MEM_SYS_FREE = 43
    MEM_SYS_TOTAL = 44
    MEM_SYS_USED = 45


qvnml_field_t = c_uint32
QVNML_FI_COUNT = 46

# --------------------------------------------------------------------------
# Records


class pci_device(Structure):
    """libpciaccess's device: opaque, used only through a pointer."""


class qvnml_device_t(Structure):
    """A device record of the registry; a handle is a pointer to one."""

    _fields_ = [
        ("card_path", c_char * 128),
        ("hwmon_path", c_char * 128),
        ("product_name_node", c_char * 256),
        ("dbdf_node", c_char * 256),
        ("current_link_speed_node", c_char * 256),
        ("current_link_width_node", c_char * 256),
        ("max_link_speed_node", c_char * 256),
        ("max_link_width_node", c_char * 256),
        ("minor_number", c_uint32),
        ("name", c_char * 64),
        ("bus_id", c_char * 64),
        ("uuid", c_char * 12),
        ("domain", c_uint64),
        ("bus", c_uint64),
        ("device", c_uint64),
        ("func", c_uint64),
        ("bdfid", c_uint64),
        ("pcie_speed", c_int32),
        ("curr_pcie_link_width", c_int32),
        ("pcie_link_max_speed", c_int32),
        ("max_pcie_link_width", c_int32),
        ("curr_pcie_link_generation", c_int32),
        ("max_pcie_link_generation", c_int32),
        ("pci_dev", POINTER(pci_device)),
        ("pci_device_id", c_uint64),
        ("oob_gddr_phys_freq", c_int32),
        ("oob_gfx_freq", c_int32),
        ("oob_acpu_freq", c_int32),
        ("oob_cmcu_freq", c_int32),
        ("oob_ndf_freq", c_int32),
        ("oob_name", c_char * 64),
        ("oob_vbios_version", c_char * 64),
        ("oob_fw_ver", c_char * 64),
        ("oob_fb_total", c_uint64),
    ]


class qvnml_registry_t(Structure):
    """The exported registry globals: two device records and their count."""

    _fields_ = [
        ("devices", qvnml_device_t * 2),
        ("device_count", c_int32),
    ]


class qvnml_clock_info_t(Structure):
    _fields_ = [
        ("gddr_phys_freq", c_uint32),
        ("gfx_freq", c_uint32),
        ("acpu_freq", c_uint32),
        ("cmcu_freq", c_uint32),
        ("ndf_freq", c_uint32),
    ]


class qvnml_temper_info_t(Structure):
    _fields_ = [
        ("temp_ctrl_mode", c_int32),
        ("temp_input", c_int32),
        ("temp_highest", c_int32),
        ("temp_min", c_int32),
        ("temp_max", c_int32),
        ("temp_crit", c_int32),
        ("gddr_temp", c_int32),
    ]


class qvnml_power_info_t(Structure):
    _fields_ = [
        ("voltage", c_uint32),
        ("current", c_uint32),
        ("power", c_uint32),
    ]


class qvnml_pcie_event_t(Structure):
    _fields_ = [
        ("pcie_event", c_uint32),
        ("bit0", c_uint8),
        ("bit1", c_uint8),
        ("bit2", c_uint8),
        ("bit3", c_uint8),
        ("bit4", c_uint8),
        ("bit5", c_uint8),
    ]


class qvnml_pci_info_t(Structure):
    _fields_ = [
        ("domain", c_uint64),
        ("bus", c_uint64),
        ("device", c_uint64),
        ("bdfid", c_uint64),
        ("func", c_uint64),
        ("bus_id", c_char * 96),
    ]


class qvnml_mem_info_t(Structure):
    _fields_ = [
        ("fb_free", c_int64),
        ("fb_total", c_int64),
        ("fb_used", c_int64),
        ("sys_free", c_int64),
        ("sys_total", c_int64),
        ("sys_used", c_int64),
    ]


class qvnml_driver_version_t(Structure):
    _fields_ = [
        ("ddk", c_char * 10),
        ("kmd", c_char * 10),
        ("umd", c_char * 10),
    ]


class qvnml_util_info_t(Structure):
    _fields_ = [
        ("util_gpu", c_uint32),
        ("util_tdm", c_uint32),
        ("util_geom", c_uint32),
        ("util_3d", c_uint32),
        ("util_cdm", c_uint32),
    ]


class qvnml_temper_set_t(Structure):
    """Input of the temperature setter: decimal texts of at most 4 characters."""

    _fields_ = [
        ("temp_ctrl_mode", c_char * 5),
        ("temp_min", c_char * 5),
        ("temp_max", c_char * 5),
        ("temp_crit", c_char * 5),
    ]


class qvnml_stats_request_t(Structure):
    _fields_ = [
        ("result_addr", c_uint64),
        ("result_size", c_uint32),
        ("request_kind", c_uint32),
    ]


class qvnml_gpu_stats_t(Structure):
    _fields_ = [
        ("bValid", c_uint64),
        ("GpuStatActive", c_uint64),
        ("GpuStatBlocked", c_uint64),
        ("GpuStatIdle", c_uint64),
        ("GpuStatCumulative", c_uint64),
        ("DMOSStatActive", c_uint64 * 9),
        ("DMOSStatBlocked", c_uint64 * 9),
        ("DMOSStatIdle", c_uint64 * 9),
        ("DMOSStatCumulative", c_uint64 * 9),
        ("reserved", c_uint64),
    ]


class qvnml_process_stats_t(Structure):
    _fields_ = [
        ("pid", c_uint32),
        ("unused", c_uint32),
        ("counter", c_int64 * 22),
    ]


class qvnml_process_usage_t(Structure):
    _fields_ = [
        ("pid", c_uint64),
        ("MemoryUsageAllocGPUMemLMA", c_int64),
        ("MemoryUsageTotal", c_int64),
    ]


class qvnml_device_query_t(Structure):
    """The aggregate query record."""

    _fields_ = [
        ("display_connected", c_uint32),
        # The clock record's five clocks, in place.
        *qvnml_clock_info_t._fields_,
        ("name", c_char * 64),
        ("uuid", c_char * 10),
        ("vbios_version", c_char * 20),
        ("serial", c_char * 10),
        ("minor_number", c_uint32),
        ("fan_speed", c_int32),
        ("primary_id", c_char * 10),
        ("primary_core_id", c_char * 10),
        ("asci_type", c_char * 12),
        ("num_gpu_cores", c_int32),
        ("pcie_mmbar_type", c_char * 20),
        ("fw_ver", c_char * 10),
        ("gddr_count", c_int32),
        ("pcie_err_corr", c_char * 10),
        ("pcie_err_fatal", c_char * 10),
        ("pcie_err_nonfatal", c_char * 10),
        ("temp_ctrl_mode", c_int32),
        ("temp_input", c_int32),
        ("temp_highest", c_int32),
        ("temp_min", c_int32),
        ("temp_max", c_int32),
        ("temp_crit", c_int32),
        ("curr_pcie_link_width", c_int32),
        ("max_pcie_link_width", c_int32),
        ("pcie_speed", c_int32),
        ("pcie_link_max_speed", c_int32),
        ("curr_pcie_link_generation", c_int32),
        ("max_pcie_link_generation", c_int32),
        ("pcie_event", c_uint32 * 7),
        ("pci_domain", c_uint64),
        ("pci_bus", c_uint64),
        ("pci_device", c_uint64),
        ("pci_bdfid", c_uint64),
        ("pci_function", c_uint64),
        ("bus_id", c_char * 64),
        # The memory record's six counters, then the statistics record's
        # words, in place and in the same order.
        *qvnml_mem_info_t._fields_,
        *qvnml_gpu_stats_t._fields_,
        ("process_number", c_int64),
        ("processes", qvnml_process_usage_t * 5),
        ("process_names", (c_char * 30) * 5),
        ("pci_device_id", c_uint64),
        ("power_voltage", c_int32),
    ]


class qvnml_field_value_t(Structure):
    """One entry of the field-values call: the caller sets field."""

    _fields_ = [
        ("field", qvnml_field_t),
        ("status", qvnml_return_t),
        ("value", c_int64),
    ]


class qvnml_process_info_t(Structure):
    """One process of qvnml_device_get_processes."""

    _fields_ = [
        ("pid", c_uint32),
        ("name", c_char * 64),
        ("gpu_memory", c_int64),
        ("total_memory", c_int64),
    ]


#: Every record of the header (the opaque pci_device aside).
RECORDS: Tuple[Type[Structure], ...] = (
    qvnml_device_t,
    qvnml_registry_t,
    qvnml_clock_info_t,
    qvnml_temper_info_t,
    qvnml_power_info_t,
    qvnml_pcie_event_t,
    qvnml_pci_info_t,
    qvnml_mem_info_t,
    qvnml_driver_version_t,
    qvnml_util_info_t,
    qvnml_temper_set_t,
    qvnml_stats_request_t,
    qvnml_gpu_stats_t,
    qvnml_process_stats_t,
    qvnml_process_usage_t,
    qvnml_device_query_t,
    qvnml_field_value_t,
    qvnml_process_info_t,
)

# --------------------------------------------------------------------------
# Functions

_handle = POINTER(qvnml_device_t)
_handle_out = POINTER(POINTER(qvnml_device_t))
_text_out = POINTER(c_char)  # a caller's text buffer (char*)
_u32_out = POINTER(c_uint32)
_i32_out = POINTER(c_int32)
_u64_out = POINTER(c_uint64)
_i64_out = POINTER(c_int64)
_status = qvnml_return_t

#: Every exported function: (name, result type, argument types), in the
#: order of the header. None as result type is void.
PROTOTYPES: Tuple[Tuple[str, Any, Tuple[Any, ...]], ...] = (
    # Lifecycle and enumeration
    ("qvnml_init", _status, ()),
    ("qvnml_shutdown", _status, ()),
    ("qvnml_device_get_count", _status, (_u32_out,)),
    ("qvnml_device_get_handle_by_index", _status, (c_uint32, _handle_out)),
    ("qvnml_device_get_name", _status, (_handle, _text_out, c_uint32)),
    ("qvnml_device_get_handle_by_pci_bus_id", _status, (_handle_out, c_char_p)),
    ("qvnml_device_get_pci_info", _status, (_handle, POINTER(qvnml_pci_info_t))),
    ("qvnml_device_get_minor_number", _status, (_handle, _u32_out)),
    ("qvnml_device_get_pcie_speed", _status, (_handle, _i32_out)),
    ("qvnml_device_get_curr_pcie_link_width", _status, (_handle, _i32_out)),
    ("qvnml_device_get_pcie_link_max_speed", _status, (_handle, _i32_out)),
    ("qvnml_device_get_max_pcie_link_width", _status, (_handle, _i32_out)),
    ("qvnml_device_get_curr_pcie_link_generation", _status, (_handle, _i32_out)),
    ("qvnml_device_get_max_pcie_link_generation", _status, (_handle, _i32_out)),
    # Sensor readings
    ("qvnml_device_get_clock", _status, (_handle, POINTER(qvnml_clock_info_t))),
    ("qvnml_device_get_clock_info", _status, (_handle, POINTER(qvnml_clock_info_t), c_uint32)),
    ("qvnml_device_get_temper_info", _status, (_handle, POINTER(qvnml_temper_info_t))),
    ("qvnml_device_get_power_info", _status, (_handle, POINTER(qvnml_power_info_t))),
    ("qvnml_device_get_fan_speed", _status, (_handle, _i32_out)),
    ("qvnml_device_get_min_max_fan_speed", _status, (_handle, _i32_out, _i32_out)),
    ("qvnml_device_get_fan_pwm", _status, (_handle, _i32_out)),
    ("qvnml_device_get_pwm_min", _status, (_handle, _i32_out)),
    ("qvnml_device_get_pwm_max", _status, (_handle, _i32_out)),
    # Identity readings
    ("qvnml_device_get_num_gpu_cores", _status, (_handle, _i32_out)),
    ("qvnml_device_get_uuid", _status, (_handle,)),
    ("qvnml_device_get_gddr_count", _status, (_handle, _i32_out)),
    ("qvnml_device_get_vbios_version", _status, (_handle, _text_out)),
    ("qvnml_device_get_serial", _status, (_handle, _text_out)),
    ("qvnml_device_get_product_name", _status, (_handle, _text_out)),
    ("qvnml_device_get_fw_ver", _status, (_handle, _text_out)),
    ("qvnml_device_get_pcie_throughput", _status, (_handle, _text_out)),
    ("qvnml_device_get_primary_id", _status, (_handle, _text_out)),
    ("qvnml_device_get_primary_core_id", _status, (_handle, _text_out)),
    ("qvnml_device_get_asci_type", _status, (_handle, _text_out)),
    ("qvnml_device_get_display_status", _status, (_handle, _u32_out)),
    # PCIe state
    ("qvnml_device_get_pcie_err_corr", _status, (_handle, _text_out)),
    ("qvnml_device_get_pcie_err_fatal", _status, (_handle, _text_out)),
    ("qvnml_device_get_pcie_err_nonfatal", _status, (_handle, _text_out)),
    ("qvnml_device_get_pcie_err_count", _status, (_handle, qvnml_pcie_err_type_t, _u64_out)),
    ("qvnml_device_get_pcie_mmbar_type", _status, (_handle, _text_out)),
    ("qvnml_device_get_pcie_event", _status, (_handle, POINTER(qvnml_pcie_event_t))),
    # Settings
    ("qvnml_device_set_gfx_clock", _status, (_handle, c_char_p)),
    ("qvnml_device_set_power_warn", _status, (_handle, c_char_p)),
    ("qvnml_device_set_power_volt", _status, (_handle, c_char_p)),
    ("qvnml_device_set_fan_pwm1", _status, (_handle, c_char_p)),
    ("qvnml_device_set_temper_info", _status, (_handle, POINTER(qvnml_temper_set_t), c_uint32)),
    (
        "qvnml_device_get_setting_range",
        _status,
        (_handle, qvnml_setting_t, _i64_out, _i64_out, _i64_out),
    ),
    # Driver debug data
    ("qvnml_device_get_util_info", _status, (_handle, POINTER(qvnml_util_info_t))),
    ("qvnml_device_get_mem_info", _status, (_handle, POINTER(qvnml_mem_info_t))),
    ("qvnml_device_get_driver_version", _status, (_handle, POINTER(qvnml_driver_version_t))),
    # Aggregate query
    ("qvnml_device_query", c_int32, (_handle, POINTER(qvnml_device_query_t))),
    # Out-of-band access
    ("is_qvngpu_driver_loaded", c_int32, (POINTER(POINTER(pci_device)),)),
    ("qvnml_pci_out_of_band_manager", c_int32, (c_int32, POINTER(pci_device))),
    ("qvnml_out_of_band_init", c_int32, ()),
    ("BoardDesignerStr", c_char_p, (c_int32,)),
    ("BoardVersionStr", c_char_p, (c_int32,)),
    ("convert_freq_str2_int", c_int32, (c_char_p,)),
    ("GCoreVoltageStr", c_char_p, (c_int32,)),
    ("qvnml_device_get_power_info_by_out_of_band", c_int32, (_handle, _i32_out)),
    (
        "qvnml_device_get_temp_info_by_out_of_band",
        c_int32,
        (_handle, POINTER(qvnml_temper_info_t)),
    ),
    ("qvnml_device_get_fan_speed_by_out_of_band", c_int32, (_handle, _i32_out)),
    ("qvnml_device_query_by_out_of_band", c_int32, (_handle, POINTER(qvnml_device_query_t))),
    # Statuses, versions, where the library's lines go
    ("qvnml_error_string", c_char_p, (qvnml_return_t,)),
    ("qvnml_library_version", c_char_p, ()),
    ("qvnml_set_console", _status, (c_int,)),
    ("qvnml_get_console_drops", _status, (_u64_out,)),
    ("qvnml_set_trace_log", _status, (c_char_p,)),
    ("qvnml_get_trace_log_narrowed", _status, (_u32_out,)),
    # Every GPU
    ("qvnml_device_get_count_all", _status, (_u32_out,)),
    ("qvnml_device_get_handle_by_index_all", _status, (c_uint32, _handle_out)),
    ("qvnml_device_get_handle_by_pci_bus_id_all", _status, (c_char_p, _handle_out)),
    # Field values and processes
    (
        "qvnml_device_get_field_values",
        _status,
        (_handle, c_uint32, POINTER(qvnml_field_value_t)),
    ),
    (
        "qvnml_device_get_processes",
        _status,
        (_handle, _u32_out, POINTER(qvnml_process_info_t)),
    ),
    # Exported internal steps
    ("discover_qvngpu_devices", c_int32, ()),
    ("get_product_name", c_int32, ()),
    ("get_product_dbdf", c_int32, ()),
    ("get_link_info", c_int32, ()),
    ("get_product_hwmon_path", c_int32, ()),
    ("parse_dbdf", c_int32, (c_char_p, _u64_out, _u64_out, _u64_out, _u64_out)),
    ("read_from_node", c_int32, (c_char_p, _text_out, c_int32)),
    ("write_to_node", c_int32, (c_char_p, c_char_p)),
    ("pick_regex", c_int32, (c_char_p, c_char_p, c_int32, POINTER(POINTER(c_char)))),
)

# The driver's names of the per-process record slots (the exported meminfo).
_meminfo_t = c_char_p * 23

#: The exported data objects: (name, ctypes type).
DATA: Tuple[Tuple[str, Any], ...] = (
    ("globals", qvnml_registry_t),
    ("meminfo", _meminfo_t),
)


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library and declares every function's types on it.

    Without path the library is found by its name, lib_qvnsmi.so, through the
    normal search of the dynamic loader (LD_LIBRARY_PATH, the loader's cache,
    the system directories). Raises OSError when it cannot be loaded. Loading
    the same file again gives the same library (the loader keeps one copy per
    process).
    """
    library = ctypes.CDLL(path if path is not None else LIBRARY_NAME)
    declare(library)
    return library


def declare(
    library: ctypes.CDLL, prototypes: Sequence[Tuple[str, Any, Tuple[Any, ...]]] = PROTOTYPES
) -> None:
    """Sets restype and argtypes of every function in prototypes."""
    for name, restype, argtypes in prototypes:
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = list(argtypes)


def registry(library: ctypes.CDLL) -> qvnml_registry_t:
    """The exported registry globals, seen in place (not a copy)."""
    return qvnml_registry_t.in_dll(library, "globals")


def meminfo(library: ctypes.CDLL) -> Tuple[str, ...]:
    """The 23 names of the driver's per-process record slots (meminfo)."""
    names = _meminfo_t.in_dll(library, "meminfo")
    return tuple((name or b"").decode("ascii") for name in names)
