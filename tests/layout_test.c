/* The header compiles as C, and the records' layouts match offsets worked
 * out by hand from the natural-alignment rule (each field on a boundary of
 * its own size, arrays of bytes anywhere). */
#include <stddef.h>
#include <stdio.h>

#include "qvnml.h"

/* Each check is a static assertion, so a field that moves stops the build with a message naming
   it: a wrong hwmon_path gives qvnml_device_t.hwmon_path at 128. Offsets are plain numbers, since
   values computed from the header would move along with the mistake they should catch. The sizeof
   checks cover what offsets leave open, the length of the last field and the padding after it. The
   same pattern holds the status, field and setting numbers, and main adds a single library call at
   run time. */
#define AT(type, field, offset) \
  _Static_assert(offsetof(type, field) == (offset), #type "." #field " at " #offset)

AT(qvnml_device_t, card_path, 0);
AT(qvnml_device_t, hwmon_path, 128);
AT(qvnml_device_t, product_name_node, 256);
AT(qvnml_device_t, dbdf_node, 512);
AT(qvnml_device_t, current_link_speed_node, 768);
AT(qvnml_device_t, current_link_width_node, 1024);
AT(qvnml_device_t, max_link_speed_node, 1280);
AT(qvnml_device_t, max_link_width_node, 1536);
AT(qvnml_device_t, minor_number, 1792);
AT(qvnml_device_t, name, 1796);
AT(qvnml_device_t, bus_id, 1860);
AT(qvnml_device_t, uuid, 1924);
AT(qvnml_device_t, domain, 1936); /* 1936 is already a multiple of 8 */
AT(qvnml_device_t, bus, 1944);
AT(qvnml_device_t, device, 1952);
AT(qvnml_device_t, func, 1960);
/* func comes before bdfid here, while qvnml_device_query_t and qvnml_pci_info_t have them the
   other way round. Both take 8 bytes, so a swap would leave the record's size unchanged and only
   the offsets would show it. */
AT(qvnml_device_t, bdfid, 1968);
AT(qvnml_device_t, pcie_speed, 1976);
AT(qvnml_device_t, curr_pcie_link_width, 1980);
AT(qvnml_device_t, pcie_link_max_speed, 1984);
AT(qvnml_device_t, max_pcie_link_width, 1988);
AT(qvnml_device_t, curr_pcie_link_generation, 1992);
AT(qvnml_device_t, max_pcie_link_generation, 1996);
AT(qvnml_device_t, pci_dev, 2000);
AT(qvnml_device_t, pci_device_id, 2008);
AT(qvnml_device_t, oob_gddr_phys_freq, 2016);
AT(qvnml_device_t, oob_gfx_freq, 2020);
AT(qvnml_device_t, oob_acpu_freq, 2024);
AT(qvnml_device_t, oob_cmcu_freq, 2028);
AT(qvnml_device_t, oob_ndf_freq, 2032);
AT(qvnml_device_t, oob_name, 2036);
AT(qvnml_device_t, oob_vbios_version, 2100);
AT(qvnml_device_t, oob_fw_ver, 2164);
AT(qvnml_device_t, oob_fb_total, 2232); /* 2228 rounded up to 8 */
/* The last field starts at 2232 and takes 8 bytes, which gives 2240. That is a multiple of 8, so
   no padding follows and array elements lie exactly 2240 bytes apart. */
_Static_assert(sizeof(qvnml_device_t) == 2240, "qvnml_device_t size");

AT(qvnml_registry_t, devices, 0);
/* The array holds two devices, 2 * 2240 = 4480, so growing qvnml_device_t or the number of slots
   moves this field as well. */
AT(qvnml_registry_t, device_count, 4480);

AT(qvnml_device_query_t, display_connected, 0);
AT(qvnml_device_query_t, gddr_phys_freq, 4);
AT(qvnml_device_query_t, gfx_freq, 8);
AT(qvnml_device_query_t, acpu_freq, 12);
AT(qvnml_device_query_t, cmcu_freq, 16);
AT(qvnml_device_query_t, ndf_freq, 20);
AT(qvnml_device_query_t, name, 24);
AT(qvnml_device_query_t, uuid, 88);
/* uuid takes 10 bytes and this field follows at 88 + 10 = 98 with no gap, because byte arrays need
   no alignment. The next 4-byte field, minor_number, falls on 128, already a multiple of 4. */
AT(qvnml_device_query_t, vbios_version, 98);
AT(qvnml_device_query_t, serial, 118);
AT(qvnml_device_query_t, minor_number, 128);
AT(qvnml_device_query_t, fan_speed, 132);
AT(qvnml_device_query_t, primary_id, 136);
AT(qvnml_device_query_t, primary_core_id, 146);
AT(qvnml_device_query_t, asci_type, 156);
AT(qvnml_device_query_t, num_gpu_cores, 168);
AT(qvnml_device_query_t, pcie_mmbar_type, 172);
AT(qvnml_device_query_t, fw_ver, 192);
AT(qvnml_device_query_t, gddr_count, 204); /* 202 rounded up to 4 */
AT(qvnml_device_query_t, pcie_err_corr, 208);
AT(qvnml_device_query_t, pcie_err_fatal, 218);
AT(qvnml_device_query_t, pcie_err_nonfatal, 228);
AT(qvnml_device_query_t, temp_ctrl_mode, 240); /* 238 rounded up to 4 */
AT(qvnml_device_query_t, temp_input, 244);
AT(qvnml_device_query_t, temp_highest, 248);
AT(qvnml_device_query_t, temp_min, 252);
AT(qvnml_device_query_t, temp_max, 256);
AT(qvnml_device_query_t, temp_crit, 260);
AT(qvnml_device_query_t, curr_pcie_link_width, 264);
AT(qvnml_device_query_t, max_pcie_link_width, 268);
AT(qvnml_device_query_t, pcie_speed, 272);
AT(qvnml_device_query_t, pcie_link_max_speed, 276);
AT(qvnml_device_query_t, curr_pcie_link_generation, 280);
AT(qvnml_device_query_t, max_pcie_link_generation, 284);
AT(qvnml_device_query_t, pcie_event, 288);
AT(qvnml_device_query_t, pci_domain, 320); /* 316 rounded up to 8 */
AT(qvnml_device_query_t, pci_bus, 328);
AT(qvnml_device_query_t, pci_device, 336);
AT(qvnml_device_query_t, pci_bdfid, 344);
AT(qvnml_device_query_t, pci_function, 352);
AT(qvnml_device_query_t, bus_id, 360);
AT(qvnml_device_query_t, fb_free, 424);
AT(qvnml_device_query_t, fb_total, 432);
AT(qvnml_device_query_t, fb_used, 440);
AT(qvnml_device_query_t, sys_free, 448);
AT(qvnml_device_query_t, sys_total, 456);
AT(qvnml_device_query_t, sys_used, 464);
/* Counted from bValid, the DMOSStat fields and reserved lie at the offsets checked for
   qvnml_gpu_stats_t below: 512 - 472 = 40 for DMOSStatActive and 800 - 472 = 328 for reserved. */
AT(qvnml_device_query_t, bValid, 472);
AT(qvnml_device_query_t, GpuStatActive, 480);
AT(qvnml_device_query_t, GpuStatBlocked, 488);
AT(qvnml_device_query_t, GpuStatIdle, 496);
AT(qvnml_device_query_t, GpuStatCumulative, 504);
AT(qvnml_device_query_t, DMOSStatActive, 512);
/* Each DMOSStat field spans 72 bytes, room for nine 8-byte values, so the four start at 512, 584,
   656 and 728 and end at 800. */
AT(qvnml_device_query_t, DMOSStatBlocked, 584);
AT(qvnml_device_query_t, DMOSStatIdle, 656);
AT(qvnml_device_query_t, DMOSStatCumulative, 728);
AT(qvnml_device_query_t, reserved, 800);
AT(qvnml_device_query_t, process_number, 808);
AT(qvnml_device_query_t, processes, 816);
AT(qvnml_device_query_t, process_names, 936);
AT(qvnml_device_query_t, pci_device_id, 1088); /* 1086 rounded up to 8 */
AT(qvnml_device_query_t, power_voltage, 1096);
_Static_assert(sizeof(qvnml_device_query_t) == 1104, "qvnml_device_query_t size");

AT(qvnml_process_usage_t, pid, 0);
AT(qvnml_process_usage_t, MemoryUsageAllocGPUMemLMA, 8);
AT(qvnml_process_usage_t, MemoryUsageTotal, 16);

AT(qvnml_stats_request_t, result_addr, 0);
AT(qvnml_stats_request_t, result_size, 8);
AT(qvnml_stats_request_t, request_kind, 12);
AT(qvnml_gpu_stats_t, DMOSStatActive, 40);
AT(qvnml_gpu_stats_t, DMOSStatBlocked, 112);
AT(qvnml_gpu_stats_t, DMOSStatIdle, 184);
AT(qvnml_gpu_stats_t, DMOSStatCumulative, 256);
AT(qvnml_gpu_stats_t, reserved, 328);
AT(qvnml_process_stats_t, counter, 8);
AT(qvnml_pcie_event_t, bit0, 4);
AT(qvnml_pcie_event_t, bit5, 9);
AT(qvnml_pci_info_t, bdfid, 24);
AT(qvnml_pci_info_t, func, 32);
AT(qvnml_pci_info_t, bus_id, 40);
/* Under the natural-alignment rule an odd offset is possible only for byte-sized data, so widening
   a field ahead of this one would move it. */
AT(qvnml_temper_set_t, temp_crit, 15);

/* The records of the interface for tools. */
AT(qvnml_field_value_t, field, 0);
AT(qvnml_field_value_t, status, 4);
AT(qvnml_field_value_t, value, 8);
/* The two 4-byte numbers fill the first 8 bytes and value the other 8, so the record has no
   padding. */
_Static_assert(sizeof(qvnml_field_value_t) == 16, "qvnml_field_value_t size");
AT(qvnml_process_info_t, pid, 0);
AT(qvnml_process_info_t, name, 4);
AT(qvnml_process_info_t, gpu_memory, 72); /* 68 rounded up to 8 */
AT(qvnml_process_info_t, total_memory, 80);
_Static_assert(sizeof(qvnml_process_info_t) == 88, "qvnml_process_info_t size");

/* Status and field numbers are an ABI too: never renumbered. */
#define NUMBER(name, value) _Static_assert((name) == (value), #name " is " #value)
/* The status numbers have gaps, so a new status takes a free number and leaves these as they are. */
NUMBER(QVNML_SUCCESS, 0);
NUMBER(QVNML_ERROR_INVALID_ARGUMENT, 2);
NUMBER(QVNML_ERROR_NOT_SUPPORTED, 3);
NUMBER(QVNML_ERROR_NO_PERMISSION, 4);
NUMBER(QVNML_ERROR_INSUFFICIENT_SIZE, 7);
NUMBER(QVNML_ERROR_NOT_FOUND, 21);
NUMBER(QVNML_ERROR_FAILED, -1);
NUMBER(QVNML_FI_TEMP_INPUT, 0);
NUMBER(QVNML_FI_TEMP_HIGHEST, 1);
NUMBER(QVNML_FI_TEMP_MIN, 2);
NUMBER(QVNML_FI_TEMP_MAX, 3);
NUMBER(QVNML_FI_TEMP_CRIT, 4);
NUMBER(QVNML_FI_TEMP_CTRL_MODE, 5);
NUMBER(QVNML_FI_TEMP_GDDR, 6);
NUMBER(QVNML_FI_VOLTAGE, 7);
NUMBER(QVNML_FI_CURRENT, 8);
NUMBER(QVNML_FI_POWER_AVERAGE, 9);
NUMBER(QVNML_FI_POWER_CAP, 10);
NUMBER(QVNML_FI_FAN_SPEED, 11);
NUMBER(QVNML_FI_FAN_MIN, 12);
NUMBER(QVNML_FI_FAN_MAX, 13);
NUMBER(QVNML_FI_FAN_PWM, 14);
NUMBER(QVNML_FI_FAN_PWM_MIN, 15);
NUMBER(QVNML_FI_FAN_PWM_MAX, 16);
NUMBER(QVNML_FI_CLOCK_GDDR_PHYS, 17);
NUMBER(QVNML_FI_CLOCK_GFX, 18);
NUMBER(QVNML_FI_CLOCK_ACPU, 19);
NUMBER(QVNML_FI_CLOCK_CMCU, 20);
NUMBER(QVNML_FI_CLOCK_NDF, 21);
NUMBER(QVNML_FI_PCIE_SPEED_CURRENT, 22);
NUMBER(QVNML_FI_PCIE_SPEED_MAX, 23);
NUMBER(QVNML_FI_PCIE_WIDTH_CURRENT, 24);
NUMBER(QVNML_FI_PCIE_WIDTH_MAX, 25);
NUMBER(QVNML_FI_PCIE_GEN_CURRENT, 26);
NUMBER(QVNML_FI_PCIE_GEN_MAX, 27);
NUMBER(QVNML_FI_PCIE_AER_CORRECTABLE, 28);
NUMBER(QVNML_FI_PCIE_AER_FATAL, 29);
NUMBER(QVNML_FI_PCIE_AER_NONFATAL, 30);
NUMBER(QVNML_FI_PCIE_EVENT, 31);
NUMBER(QVNML_FI_GPU_CORES, 32);
NUMBER(QVNML_FI_GDDR_COUNT, 33);
NUMBER(QVNML_FI_DISPLAY_CONNECTED, 34);
NUMBER(QVNML_FI_UTIL_GPU, 35);
NUMBER(QVNML_FI_UTIL_TDM, 36);
NUMBER(QVNML_FI_UTIL_GEOM, 37);
NUMBER(QVNML_FI_UTIL_3D, 38);
NUMBER(QVNML_FI_UTIL_CDM, 39);
NUMBER(QVNML_FI_MEM_FB_FREE, 40);
NUMBER(QVNML_FI_MEM_FB_TOTAL, 41);
NUMBER(QVNML_FI_MEM_FB_USED, 42);
NUMBER(QVNML_FI_MEM_SYS_FREE, 43);
NUMBER(QVNML_FI_MEM_SYS_TOTAL, 44);
NUMBER(QVNML_FI_MEM_SYS_USED, 45);
/* This stands at the end and not next to QVNML_FI_POWER_CAP at 10: number 11 belongs to
   QVNML_FI_FAN_SPEED, and inserting there would shift each field from 11 on. A new field therefore
   takes the number that QVNML_FI_COUNT has now. */
NUMBER(QVNML_FI_POWER_CAP_MAX, 46);
/* Settings count from 0 in a space of their own, so 0 is the GFX clock as a setting but the input
   temperature as a field, and the two kinds must not be mixed. */
NUMBER(QVNML_SETTING_GFX_CLOCK, 0);
NUMBER(QVNML_SETTING_POWER_CAP, 1);
NUMBER(QVNML_SETTING_CORE_VOLTAGE, 2);
NUMBER(QVNML_SETTING_FAN_PWM1, 3);
NUMBER(QVNML_SETTING_TEMP_MIN, 4);
NUMBER(QVNML_SETTING_TEMP_MAX, 5);
NUMBER(QVNML_SETTING_TEMP_CRIT, 6);
NUMBER(QVNML_SETTING_COUNT, 7);
/* Like QVNML_SETTING_COUNT, this is one past the last number, 46 + 1 = 47, and has to be raised
   here when a field is added. */
NUMBER(QVNML_FI_COUNT, 47);

/* No start-up call comes first: NULL must be refused with the invalid-argument status, which gives
   exit code 0, and a different answer gives 1. */
int main(void) {
  /* The layout is checked at compile time; running shows the C linkage works. */
  return qvnml_device_get_count(NULL) == QVNML_ERROR_INVALID_ARGUMENT ? 0 : 1;
}
