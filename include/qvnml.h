/*
 * qvnml.h - C interface of lib_qvnsmi.so, the management library for the
 * maker's GPUs driven by the qvngpu kernel driver.
 *
 * Conventions of the whole interface:
 *  - Every record is plain data owned by the caller; the library never keeps
 *    a pointer to a caller's record after a call returns.
 *  - A device handle is the address of one record of the exported registry
 *    `globals` or, for the third GPU on, of the library's own table (see
 *    "Every GPU"). Handles stay valid for the life of the process; after
 *    qvnml_shutdown they point at zeroed records.
 *  - Operations named qvnml_* return a qvnml_return_t status unless their
 *    comment says otherwise. A null handle or null pointer argument gives
 *    QVNML_ERROR_INVALID_ARGUMENT before anything is printed, traced or
 *    touched. The exported internal steps (read_from_node, write_to_node,
 *    parse_dbdf, pick_regex and the start-up steps) return plain 0 or -1.
 *  - The out-of-band operations return plain values, told with each one; for
 *    them a null handle or pointer gives -1, before anything else happens.
 *  - Texts come back NUL-terminated in caller-supplied fixed-width buffers.
 *  - Operations run to completion on the caller's thread; the library starts
 *    no threads. A few setters block (the voltage setter for 1 s, the
 *    temperature setter up to about 7 s).
 *  - Threads: qvnml_init, qvnml_shutdown, qvnml_out_of_band_init and the
 *    exported steps they run (discover_qvngpu_devices, the start-up steps,
 *    is_qvngpu_driver_loaded, qvnml_pci_out_of_band_manager) rewrite the
 *    registry and must not overlap any other call. Between them, the
 *    readings, the settings, the lookups, both queries, the out-of-band
 *    readings and the node reader and writer, pick_regex and parse_dbdf may
 *    run on any number of threads at once, for one GPU or several. A lock
 *    per GPU serialises the mapping and release of that GPU's BAR4 windows,
 *    which libpciaccess does not guard; it is held for one reading at a
 *    time, so a GPU slow to map never holds up another GPU. Another guards the trace log's path for
 * the moment each event takes it, so qvnml_set_trace_log may be called at any time, as may
 * qvnml_set_console. Two things stay the caller's to order: calls of qvnml_device_get_uuid for one
 * GPU (they store into its record), and settings of one node (the driver keeps whichever write
 * comes last).
 *  - Debug events are appended to the trace log /tmp/smi.log; user-facing
 *    failures are printed on standard output. qvnml_set_trace_log and
 *    qvnml_set_console move or silence either.
 *  - Interface for tools: qvnml_device_get_field_values reads many numbers in
 *    one call with a status each, qvnml_device_get_processes lists every
 *    process using a GPU, and the *_all handle operations reach every GPU
 *    (up to 16), not only the two of the registry. These print nothing.
 */
#ifndef QVNML_H_
#define QVNML_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QVNML_API __attribute__((visibility("default")))
#else
#define QVNML_API
#endif

#ifdef __cplusplus
#define QVNML_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define QVNML_NOEXCEPT noexcept
extern "C" {
#else
#define QVNML_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define QVNML_NOEXCEPT
#endif

/* ------------------------------------------------------------------------ */
/* Status codes                                                              */

typedef int32_t qvnml_return_t;

enum {
  QVNML_SUCCESS = 0,
  QVNML_ERROR_INVALID_ARGUMENT = 2,  /* null handle or pointer, bad index */
  QVNML_ERROR_NOT_SUPPORTED = 3,     /* this GPU's driver does not provide the value */
  QVNML_ERROR_NO_PERMISSION = 4,     /* effective user ID is not 0 */
  QVNML_ERROR_INSUFFICIENT_SIZE = 7, /* caller's buffer too small */
  QVNML_ERROR_NOT_FOUND = 21,        /* no GPU with that bus identifier */
  QVNML_ERROR_FAILED = -1            /* any other failure */
};

/* ------------------------------------------------------------------------ */
/* Device registry                                                           */

struct pci_device; /* libpciaccess's device; used only through a pointer */

typedef struct {
  char card_path[128];  /* "/sys/class/drm/cardN" */
  char hwmon_path[128]; /* card path + "/device/hwmon/hwmonM" */
  char product_name_node[256];
  char dbdf_node[256];
  char current_link_speed_node[256];
  char current_link_width_node[256];
  char max_link_speed_node[256];
  char max_link_width_node[256];
  uint32_t minor_number; /* DRM minor: N of /dev/dri/cardN */
  char name[64];
  char bus_id[64]; /* "DDDD:BB:DD.F" */
  char uuid[12];   /* chip identifier, at most 11 characters */
  uint64_t domain;
  uint64_t bus;
  uint64_t device;
  uint64_t func;
  uint64_t bdfid; /* domain << 32 | bus << 8 | device << 3 | func */
  int32_t pcie_speed;
  int32_t curr_pcie_link_width;
  int32_t pcie_link_max_speed;
  int32_t max_pcie_link_width;
  int32_t curr_pcie_link_generation;
  int32_t max_pcie_link_generation;
  /* Out-of-band fields. */
  struct pci_device* pci_dev;
  uint64_t pci_device_id;
  int32_t oob_gddr_phys_freq;
  int32_t oob_gfx_freq;
  int32_t oob_acpu_freq;
  int32_t oob_cmcu_freq;
  int32_t oob_ndf_freq;
  char oob_name[64];
  char oob_vbios_version[64];
  char oob_fw_ver[64];
  uint64_t oob_fb_total;
} qvnml_device_t;

typedef struct {
  qvnml_device_t devices[2];
  int32_t device_count; /* 0, 1 or 2 */
} qvnml_registry_t;

/* The registry: zero when the library is loaded, filled by qvnml_init or
 * qvnml_out_of_band_init, cleared by qvnml_shutdown. */
QVNML_API extern qvnml_registry_t globals;

/* ------------------------------------------------------------------------ */
/* Records of the single readings and settings                               */

typedef struct {
  uint32_t gddr_phys_freq;
  uint32_t gfx_freq;
  uint32_t acpu_freq;
  uint32_t cmcu_freq;
  uint32_t ndf_freq;
} qvnml_clock_info_t;

typedef struct {
  int32_t temp_ctrl_mode;
  int32_t temp_input;
  int32_t temp_highest;
  int32_t temp_min;
  int32_t temp_max;
  int32_t temp_crit;
  int32_t gddr_temp;
} qvnml_temper_info_t;

typedef struct {
  uint32_t voltage; /* mV */
  uint32_t current;
  uint32_t power;
} qvnml_power_info_t;

typedef struct {
  uint32_t pcie_event;
  uint8_t bit0;
  uint8_t bit1;
  uint8_t bit2;
  uint8_t bit3;
  uint8_t bit4;
  uint8_t bit5;
} qvnml_pcie_event_t;

typedef struct {
  uint64_t domain;
  uint64_t bus;
  uint64_t device;
  uint64_t bdfid; /* before func here, after it in qvnml_device_t */
  uint64_t func;
  char bus_id[96];
} qvnml_pci_info_t;

typedef struct {
  int64_t fb_free;
  int64_t fb_total;
  int64_t fb_used;
  int64_t sys_free;
  int64_t sys_total;
  int64_t sys_used;
} qvnml_mem_info_t;

typedef struct {
  char ddk[10];
  char kmd[10];
  char umd[10];
} qvnml_driver_version_t;

typedef struct {
  uint32_t util_gpu;
  uint32_t util_tdm;
  uint32_t util_geom;
  uint32_t util_3d;
  uint32_t util_cdm;
} qvnml_util_info_t;

/* Error class of qvnml_device_get_pcie_err_count. */
typedef enum {
  QVNML_PCIE_ERR_CORRECTABLE = 0,
  QVNML_PCIE_ERR_FATAL = 1,
  QVNML_PCIE_ERR_NONFATAL = 2
} qvnml_pcie_err_type_t;

/* Input of qvnml_device_set_temper_info: texts of one to four decimal
 * digits, terminated within the field; only the field of the chosen type is
 * read and written. */
typedef struct {
  char temp_ctrl_mode[5];
  char temp_min[5];
  char temp_max[5];
  char temp_crit[5];
} qvnml_temper_set_t;

/* ------------------------------------------------------------------------ */
/* The driver's statistics request on /dev/dri/card0                         */

#define QVNML_STATS_IOCTL 0xc010644cu /* _IOWR('d', 0x4c, 16 bytes) */

enum { QVNML_STATS_PROCESS_MEMORY = 1, QVNML_STATS_GPU = 2 };

typedef struct {
  uint64_t result_addr;  /* caller's result buffer */
  uint32_t result_size;  /* 0x7fffffff for GPU statistics */
  uint32_t request_kind; /* QVNML_STATS_GPU or QVNML_STATS_PROCESS_MEMORY */
} qvnml_stats_request_t;

typedef struct {
  uint64_t bValid;
  uint64_t GpuStatActive;
  uint64_t GpuStatBlocked;
  uint64_t GpuStatIdle;
  uint64_t GpuStatCumulative;
  uint64_t DMOSStatActive[9];
  uint64_t DMOSStatBlocked[9];
  uint64_t DMOSStatIdle[9];
  uint64_t DMOSStatCumulative[9];
  uint64_t reserved;
} qvnml_gpu_stats_t;

/* One per-process record of the driver; counter[k - 1] is named by
 * meminfo[k]. A pid of 0 ends the list. */
typedef struct {
  uint32_t pid;
  uint32_t unused;
  int64_t counter[22];
} qvnml_process_stats_t;

/* ------------------------------------------------------------------------ */
/* Aggregate query record                                                    */

typedef struct {
  uint64_t pid;
  int64_t MemoryUsageAllocGPUMemLMA;
  int64_t MemoryUsageTotal;
} qvnml_process_usage_t;

typedef struct {
  uint32_t display_connected;
  uint32_t gddr_phys_freq;
  uint32_t gfx_freq;
  uint32_t acpu_freq;
  uint32_t cmcu_freq;
  uint32_t ndf_freq;
  char name[64];
  char uuid[10];
  char vbios_version[20];
  char serial[10];
  uint32_t minor_number;
  int32_t fan_speed;
  char primary_id[10];
  char primary_core_id[10];
  char asci_type[12];
  int32_t num_gpu_cores;
  char pcie_mmbar_type[20];
  char fw_ver[10];
  int32_t gddr_count;
  char pcie_err_corr[10];
  char pcie_err_fatal[10];
  char pcie_err_nonfatal[10];
  int32_t temp_ctrl_mode;
  int32_t temp_input;
  int32_t temp_highest;
  int32_t temp_min;
  int32_t temp_max;
  int32_t temp_crit;
  int32_t curr_pcie_link_width;
  int32_t max_pcie_link_width;
  int32_t pcie_speed;
  int32_t pcie_link_max_speed;
  int32_t curr_pcie_link_generation;
  int32_t max_pcie_link_generation;
  uint32_t pcie_event[7]; /* raw word, then bits 0 to 5 as 0 or 1 */
  uint64_t pci_domain;
  uint64_t pci_bus;
  uint64_t pci_device;
  uint64_t pci_bdfid;
  uint64_t pci_function;
  char bus_id[64];
  int64_t fb_free;
  int64_t fb_total;
  int64_t fb_used;
  int64_t sys_free;
  int64_t sys_total;
  int64_t sys_used;
  uint64_t bValid;
  uint64_t GpuStatActive;
  uint64_t GpuStatBlocked;
  uint64_t GpuStatIdle;
  uint64_t GpuStatCumulative;
  uint64_t DMOSStatActive[9];
  uint64_t DMOSStatBlocked[9];
  uint64_t DMOSStatIdle[9];
  uint64_t DMOSStatCumulative[9];
  uint64_t reserved;
  int64_t process_number; /* valid entries in processes, 0 to 5 */
  qvnml_process_usage_t processes[5];
  char process_names[5][30];
  uint64_t pci_device_id;
  int32_t power_voltage; /* mV */
} qvnml_device_query_t;

/* Layouts shared with callers and with the driver. */
QVNML_STATIC_ASSERT(sizeof(qvnml_device_t) == 2240, "qvnml_device_t layout");
QVNML_STATIC_ASSERT(sizeof(qvnml_registry_t) == 4488, "qvnml_registry_t layout");
QVNML_STATIC_ASSERT(sizeof(qvnml_pcie_event_t) == 12, "qvnml_pcie_event_t layout");
QVNML_STATIC_ASSERT(sizeof(qvnml_pci_info_t) == 136, "qvnml_pci_info_t layout");
QVNML_STATIC_ASSERT(sizeof(qvnml_driver_version_t) == 30, "qvnml_driver_version_t layout");
QVNML_STATIC_ASSERT(sizeof(qvnml_temper_set_t) == 20, "qvnml_temper_set_t layout");
QVNML_STATIC_ASSERT(sizeof(qvnml_stats_request_t) == 16, "qvnml_stats_request_t layout");
QVNML_STATIC_ASSERT(sizeof(qvnml_gpu_stats_t) == 336, "qvnml_gpu_stats_t layout");
QVNML_STATIC_ASSERT(sizeof(qvnml_process_stats_t) == 184, "qvnml_process_stats_t layout");
QVNML_STATIC_ASSERT(sizeof(qvnml_device_query_t) == 1104, "qvnml_device_query_t layout");

/* ------------------------------------------------------------------------ */
/* Lifecycle and enumeration                                                 */

/* Discovers the GPUs under /sys/class/drm and reads their start-up facts:
 * the first two into `globals`, up to fourteen more into the library's own
 * table (see "Every GPU"). Always QVNML_SUCCESS; with no GPU the device
 * count is 0. */
QVNML_API qvnml_return_t qvnml_init(void) QVNML_NOEXCEPT;

/* Clears the whole registry and the table of further GPUs.
 * Always QVNML_SUCCESS. */
QVNML_API qvnml_return_t qvnml_shutdown(void) QVNML_NOEXCEPT;

/* Stores the number of GPUs in the registry (at most 2) in *count; see
 * qvnml_device_get_count_all for every GPU.
 * QVNML_ERROR_INVALID_ARGUMENT for a null place. */
QVNML_API qvnml_return_t qvnml_device_get_count(uint32_t* count) QVNML_NOEXCEPT;

/* Stores the handle of GPU `index` in *handle.
 * QVNML_ERROR_INVALID_ARGUMENT for an index not below the count or a null place. */
QVNML_API qvnml_return_t qvnml_device_get_handle_by_index(uint32_t index,
                                                          qvnml_device_t** handle) QVNML_NOEXCEPT;

/* Copies the product name into name[length].
 * QVNML_ERROR_INSUFFICIENT_SIZE (buffer untouched) when it does not fit. */
QVNML_API qvnml_return_t qvnml_device_get_name(qvnml_device_t* handle, char* name,
                                               uint32_t length) QVNML_NOEXCEPT;

/* Finds the GPU of the registry whose domain, bus, device and function equal
 * those of the text DDDD:BB:DD.F; QVNML_ERROR_NOT_FOUND (handle untouched)
 * when none does, with a console line. qvnml_device_get_handle_by_pci_bus_id_all
 * finds any GPU, quietly. */
QVNML_API qvnml_return_t qvnml_device_get_handle_by_pci_bus_id(
    qvnml_device_t** handle, const char* pci_bus_id) QVNML_NOEXCEPT;

/* Copies the PCI numbers and the bus identifier text read at start-up.
 * QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_pci_info(qvnml_device_t* handle,
                                                   qvnml_pci_info_t* pci_info) QVNML_NOEXCEPT;

/* Start-up facts, copied from the record (never read again from sysfs).
 * QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_minor_number(qvnml_device_t* handle,
                                                       uint32_t* minor_number) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_pcie_speed(qvnml_device_t* handle,
                                                     int32_t* value) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_curr_pcie_link_width(qvnml_device_t* handle,
                                                               int32_t* value) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_pcie_link_max_speed(qvnml_device_t* handle,
                                                              int32_t* value) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_max_pcie_link_width(qvnml_device_t* handle,
                                                              int32_t* value) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_curr_pcie_link_generation(qvnml_device_t* handle,
                                                                    int32_t* value) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_max_pcie_link_generation(qvnml_device_t* handle,
                                                                   int32_t* value) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Sensor readings (hwmon nodes, read at each call)                          */
/* An unreadable node gives 0 and the call still returns QVNML_SUCCESS.      */

/* Fills all five clocks of *clock.
 * QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_clock(qvnml_device_t* handle,
                                                qvnml_clock_info_t* clock) QVNML_NOEXCEPT;

/* Reads one clock (type 0 GDDR, 1 graphics, 2 ACPU, 3 NDF, 4 CMCU) into its
 * field of *clock and prints it; QVNML_ERROR_FAILED for another type. */
QVNML_API qvnml_return_t qvnml_device_get_clock_info(qvnml_device_t* handle,
                                                     qvnml_clock_info_t* clock,
                                                     uint32_t type) QVNML_NOEXCEPT;

/* Fills the seven temperature values of *temper.
 * QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_temper_info(qvnml_device_t* handle,
                                                      qvnml_temper_info_t* temper) QVNML_NOEXCEPT;

/* Fills voltage (mV), current and average power of *power_info.
 * QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_power_info(qvnml_device_t* handle,
                                                     qvnml_power_info_t* power_info) QVNML_NOEXCEPT;

/* Fan readings, each stored in the caller's integers.
 * QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_fan_speed(qvnml_device_t* handle,
                                                    int32_t* speed) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_min_max_fan_speed(qvnml_device_t* handle, int32_t* min,
                                                            int32_t* max) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_fan_pwm(qvnml_device_t* handle,
                                                  int32_t* pwm) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_pwm_min(qvnml_device_t* handle,
                                                  int32_t* pwm_min) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_pwm_max(qvnml_device_t* handle,
                                                  int32_t* pwm_max) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Identity readings                                                         */
/* Texts are copied whole into the caller's buffer, which holds at least     */
/* 50 bytes for the VBIOS version, 16 for the product name and 20 for the    */
/* others. An unreadable node gives "" or 0 and still QVNML_SUCCESS.         */

/* Stores 1, 2 or 4 at *cores for the driver's core codes 0, 12 and 123;
 * another code leaves *cores. QVNML_SUCCESS or QVNML_ERROR_INVALID_ARGUMENT. */
QVNML_API qvnml_return_t qvnml_device_get_num_gpu_cores(qvnml_device_t* handle,
                                                        int32_t* cores) QVNML_NOEXCEPT;

/* Stores the chip id in the record's uuid field, cut to 11 characters; two
 * calls for one GPU must not overlap. QVNML_SUCCESS, or
 * QVNML_ERROR_INVALID_ARGUMENT for a null handle. */
QVNML_API qvnml_return_t qvnml_device_get_uuid(qvnml_device_t* handle) QVNML_NOEXCEPT;

/* Number of GDDR devices at *count.
 * QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_gddr_count(qvnml_device_t* handle,
                                                     int32_t* count) QVNML_NOEXCEPT;

/* The driver's texts, each into the caller's text buffer (sizes above).
 * QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_vbios_version(qvnml_device_t* handle,
                                                        char* text) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_serial(qvnml_device_t* handle, char* text) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_product_name(qvnml_device_t* handle,
                                                       char* text) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_fw_ver(qvnml_device_t* handle, char* text) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_pcie_throughput(qvnml_device_t* handle,
                                                          char* text) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_primary_id(qvnml_device_t* handle,
                                                     char* text) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_primary_core_id(qvnml_device_t* handle,
                                                          char* text) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_asci_type(qvnml_device_t* handle,
                                                    char* text) QVNML_NOEXCEPT;

/* Sets *connected to 1 when a display is attached (HDMI or DisplayPort),
 * else 0. QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_display_status(qvnml_device_t* handle,
                                                         uint32_t* connected) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* PCIe state                                                                */

/* First digit of an AER total into count[4], whose later bytes the caller
 * zeroed; "N/A" and QVNML_ERROR_FAILED when the file or its total is missing. */
QVNML_API qvnml_return_t qvnml_device_get_pcie_err_corr(qvnml_device_t* handle,
                                                        char* count) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_pcie_err_fatal(qvnml_device_t* handle,
                                                         char* count) QVNML_NOEXCEPT;
QVNML_API qvnml_return_t qvnml_device_get_pcie_err_nonfatal(qvnml_device_t* handle,
                                                            char* count) QVNML_NOEXCEPT;

/* The whole AER total of one error class at *count; writes no trace lines.
 * QVNML_ERROR_FAILED (*count untouched) when the file or its total is missing. */
QVNML_API qvnml_return_t qvnml_device_get_pcie_err_count(qvnml_device_t* handle,
                                                         qvnml_pcie_err_type_t type,
                                                         uint64_t* count) QVNML_NOEXCEPT;

/* The memory-mapped BAR type text into text[20].
 * QVNML_ERROR_FAILED, with text untouched, when the node cannot be read. */
QVNML_API qvnml_return_t qvnml_device_get_pcie_mmbar_type(qvnml_device_t* handle,
                                                          char* text) QVNML_NOEXCEPT;

/* The PCIe event word and its bits 0 to 5 into *event.
 * QVNML_SUCCESS, or QVNML_ERROR_INVALID_ARGUMENT for a null argument. */
QVNML_API qvnml_return_t qvnml_device_get_pcie_event(qvnml_device_t* handle,
                                                     qvnml_pcie_event_t* event) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Settings (root only)                                                      */
/* A value is a text of one optional sign, decimal digits and optionally one */
/* line end, at most 31 characters, its number within 32 bits; one within    */
/* the setter's range is written to one hwmon node exactly as given. Any     */
/* other text counts as a value outside the range and is never written. A    */
/* caller that is not root gets QVNML_ERROR_NO_PERMISSION, nothing written.  */

/* Graphics clock: multiples of 50000000 up to 1500000000 are written; other
 * values give QVNML_SUCCESS unwritten. QVNML_ERROR_FAILED if refused. */
QVNML_API qvnml_return_t qvnml_device_set_gfx_clock(qvnml_device_t* handle,
                                                    const char* gfx_clock) QVNML_NOEXCEPT;

/* Power cap: 1 to 19999 is written; other values give QVNML_SUCCESS
 * unwritten. QVNML_ERROR_FAILED when the driver refuses the write. */
QVNML_API qvnml_return_t qvnml_device_set_power_warn(qvnml_device_t* handle,
                                                     const char* power_cap) QVNML_NOEXCEPT;

/* Core voltage: 761 to 879 mV is written, then the call waits 1 s; other
 * values print a warning and give QVNML_ERROR_FAILED, as does a refusal. */
QVNML_API qvnml_return_t qvnml_device_set_power_volt(qvnml_device_t* handle,
                                                     const char* power_volt) QVNML_NOEXCEPT;

/* Fan PWM: 1950 to 5998 is written; other values give QVNML_SUCCESS
 * unwritten. QVNML_ERROR_FAILED when the driver refuses the write. */
QVNML_API qvnml_return_t qvnml_device_set_fan_pwm1(qvnml_device_t* handle,
                                                   const char* fan_pwm) QVNML_NOEXCEPT;

/* Writes the field of tem_type (0 mode, 1 min, 2 max, 3 crit); a threshold then
 * toggles the mode, ~7 s. QVNML_ERROR_FAILED: other type, refused threshold or min toggle,
 * or a field that is no number of one to four digits (refused at once, nothing written). */
QVNML_API qvnml_return_t qvnml_device_set_temper_info(qvnml_device_t* handle,
                                                      const qvnml_temper_set_t* temper_set,
                                                      uint32_t tem_type) QVNML_NOEXCEPT;

/* The settings that their setters check against a range, named after the
 * setters; numbers are fixed (never renumbered). The units are the values'
 * as the setters take them. (The control mode, type 0 of
 * qvnml_device_set_temper_info, is a mode and has no range.) */
typedef enum {
  QVNML_SETTING_GFX_CLOCK = 0,    /* Hz, qvnml_device_set_gfx_clock */
  QVNML_SETTING_POWER_CAP = 1,    /* W, qvnml_device_set_power_warn */
  QVNML_SETTING_CORE_VOLTAGE = 2, /* mV, qvnml_device_set_power_volt */
  QVNML_SETTING_FAN_PWM1 = 3,     /* RPM, qvnml_device_set_fan_pwm1 */
  QVNML_SETTING_TEMP_MIN = 4,     /* degrees C, qvnml_device_set_temper_info type 1 */
  QVNML_SETTING_TEMP_MAX = 5,     /* degrees C, type 2 */
  QVNML_SETTING_TEMP_CRIT = 6,    /* degrees C, type 3 */
  QVNML_SETTING_COUNT = 7
} qvnml_setting_t;
QVNML_STATIC_ASSERT(sizeof(qvnml_setting_t) == sizeof(uint32_t), "qvnml_setting_t layout");

/* The values the setter of `setting` writes on this GPU: from *min to *max,
 * both included, the whole multiples of *step among them. QVNML_SUCCESS
 * with all three set; QVNML_ERROR_INVALID_ARGUMENT (all three untouched)
 * for a handle that is not a current GPU, a null pointer or an unknown
 * setting. The three numbers are the caller's. Reads nothing, prints
 * nothing, writes no trace event; needs no root. */
QVNML_API qvnml_return_t qvnml_device_get_setting_range(qvnml_device_t* handle,
                                                        uint32_t setting, /* a qvnml_setting_t */
                                                        int64_t* min, int64_t* max,
                                                        int64_t* step) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Driver debug data (root only; every GPU reads the driver's gpu00 files)   */

/* GPU and engine utilisation from the driver's status file. QVNML_SUCCESS
 * also when the labels are not found (the record is then left as it was);
 * QVNML_ERROR_NO_PERMISSION with a zeroed record; QVNML_ERROR_FAILED. */
QVNML_API qvnml_return_t qvnml_device_get_util_info(qvnml_device_t* handle,
                                                    qvnml_util_info_t* util) QVNML_NOEXCEPT;

/* Free, total and used bytes of the GPU-local and system memory pools.
 * QVNML_ERROR_FAILED (record untouched) when the dump cannot be read or
 * holds no pool figures; QVNML_ERROR_NO_PERMISSION with a zeroed record. */
QVNML_API qvnml_return_t qvnml_device_get_mem_info(qvnml_device_t* device,
                                                   qvnml_mem_info_t* mem_info) QVNML_NOEXCEPT;

/* Kernel-mode (kmd) and user-mode (umd) driver versions; "N/A" where the
 * dump does not give them. QVNML_ERROR_NO_PERMISSION with "N/A" throughout. */
QVNML_API qvnml_return_t qvnml_device_get_driver_version(
    qvnml_device_t* device, qvnml_driver_version_t* version) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Aggregate query                                                           */

/* Names of the 23 8-byte slots of the driver's per-process record: "PID",
 * then the counters ("MemoryUsageAllocGPUMemLMA" is 13, "MemoryUsageTotal" 21). */
QVNML_API extern const char* const meminfo[23];

/* Fills every in-band field of *query: the readings, the driver's GPU
 * statistics and the five processes using the most GPU memory; other fields
 * keep the caller's contents. 0; -1 when /dev/dri/card0 cannot be opened or
 * a statistics request fails (the per-process request's own result when it
 * is not 0); QVNML_ERROR_INVALID_ARGUMENT for a null argument. Reads the
 * statistics of /dev/dri/card0 whichever GPU the handle names. The chip id
 * goes to query->uuid alone; the device record is not written. */
QVNML_API int32_t qvnml_device_query(qvnml_device_t* device,
                                     qvnml_device_query_t* query) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Out-of-band access: the PCI bus and the firmware's windows in BAR4        */

/* Scans the PCI bus and records the maker's GPUs in bus order: the first two in the registry,
 * the next ones (up to 16 in all) as the further GPUs; *device gets the last GPU found (NULL if
 * none). 1: it has no kernel driver bound, 0: it has one, -1: no GPU or a failure. A scan that
 * finds a GPU replaces the registry's count and every GPU of in-band discovery (see "Every
 * GPU"); one that finds none leaves them all. */
QVNML_API int32_t is_qvngpu_driver_loaded(struct pci_device** device) QVNML_NOEXCEPT;

/* Copies the BAR4 snapshot of device into record index (0 or 1) of the registry.
 * 0 when all three windows could be mapped; -1 otherwise. libpciaccess owns device. */
QVNML_API int32_t qvnml_pci_out_of_band_manager(int32_t index,
                                                struct pci_device* device) QVNML_NOEXCEPT;

/* Scans the PCI bus as is_qvngpu_driver_loaded does and takes the snapshot of each recorded
 * GPU, the further ones included. Always 1. The devices stay valid until the next scan, which
 * starts a new PCI system and frees the old one. */
QVNML_API int32_t qvnml_out_of_band_init(void) QVNML_NOEXCEPT;

/* Name of a board designer code: "QVN", "Pelmora", "Saltreeve", else
 * "Unkonw-Designer". A constant text of the library. */
QVNML_API const char* BoardDesignerStr(int32_t code) QVNML_NOEXCEPT;

/* Name of a board version code: "A0", else "Unkonw-Version".
 * A constant text of the library. */
QVNML_API const char* BoardVersionStr(int32_t code) QVNML_NOEXCEPT;

/* MHz of a clock text in GHz ("1.1G" gives 1100); any other text ("800M",
 * "") gives 0, a null text -1. The text stays the caller's. */
QVNML_API int32_t convert_freq_str2_int(const char* text) QVNML_NOEXCEPT;

/* Text of a GPU core voltage code ("840mV" for 96), "Unknow" for a code not
 * in the table. A constant text of the library. */
QVNML_API const char* GCoreVoltageStr(int32_t code) QVNML_NOEXCEPT;

/* Stores the core voltage in mV read live from BAR4. -1 when the window cannot be mapped or
 * the code is unknown (value untouched); else the release's result, 0 when it succeeds. */
QVNML_API int32_t qvnml_device_get_power_info_by_out_of_band(qvnml_device_t* handle,
                                                             int32_t* voltage) QVNML_NOEXCEPT;

/* Stores the temperature read live from BAR4 in temper->temp_input, no other field. -1 when
 * the window cannot be mapped (record untouched); else the release's result, 0 on success. */
QVNML_API int32_t qvnml_device_get_temp_info_by_out_of_band(
    qvnml_device_t* handle, qvnml_temper_info_t* temper) QVNML_NOEXCEPT;

/* Stores the fan speed read live from BAR4.
 * -1 when the window cannot be mapped (value untouched); else 0. */
QVNML_API int32_t qvnml_device_get_fan_speed_by_out_of_band(qvnml_device_t* handle,
                                                            int32_t* speed) QVNML_NOEXCEPT;

/* Fills the out-of-band fields of *query from the snapshot and the three live readings
 * (0 for a reading that fails); other fields keep the caller's contents. Returns 0. */
QVNML_API int32_t qvnml_device_query_by_out_of_band(qvnml_device_t* handle,
                                                    qvnml_device_query_t* query) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Interface for tools: statuses, versions, where the library's lines go     */

/* A constant, never-null, one-line text for a status code ("Success",
 * "Invalid argument", "Not supported", ...); "Unknown error" for any other. */
QVNML_API const char* qvnml_error_string(qvnml_return_t status) QVNML_NOEXCEPT;

/* The library's version, "MAJOR.MINOR.PATCH". A constant text. */
QVNML_API const char* qvnml_library_version(void) QVNML_NOEXCEPT;

/* The library's console lines go to descriptor fd from now on, each written
 * out by the time the call that printed it returns; -1 silences them. The
 * default is standard output. The descriptor stays the caller's (never
 * closed, its flags untouched); lines that cannot be written are lost,
 * nothing else. A pipe or a socket whose reader does not keep up never
 * holds the caller up: a line that does not fit at once is dropped.
 * QVNML_ERROR_INVALID_ARGUMENT for fd below -1. */
QVNML_API qvnml_return_t qvnml_set_console(int fd) QVNML_NOEXCEPT;

/* *count gets the number of console lines lost since the library was loaded
 * (dropped for want of room, or failed), on the caller's descriptor.
 * QVNML_ERROR_INVALID_ARGUMENT for a null place. */
QVNML_API qvnml_return_t qvnml_get_console_drops(uint64_t* count) QVNML_NOEXCEPT;

/* Trace events go to this absolute path from now on, opened by the same
 * rules as the default log: appended only to a regular file that the caller
 * owns and that has no other name (never through a symbolic link), created
 * 0600 when absent. NULL turns them off. The default is /tmp/smi.log.
 * QVNML_ERROR_INVALID_ARGUMENT (setting kept) for a path that is not
 * absolute or not shorter than PATH_MAX. Safe while other threads trace. */
QVNML_API qvnml_return_t qvnml_set_trace_log(const char* path) QVNML_NOEXCEPT;

/* A log of the caller's that other users may read or write (earlier releases
 * created /tmp/smi.log with mode 0644, and root's events carry the root-only
 * debug dump) is brought to mode 0600 before any event is appended to it, or
 * refused when that fails; an event in the log says so. qvnml_set_trace_log
 * checks a log already at its path at once. *mode gets the mode that the
 * last such log had (0644, say), or 0 when none was narrowed since the last
 * call: for a tool to say so on its standard error.
 * QVNML_ERROR_INVALID_ARGUMENT for a null place. */
QVNML_API qvnml_return_t qvnml_get_trace_log_narrowed(uint32_t* mode) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Every GPU                                                                 */
/* Indexes 0 and 1 are the handles of `globals`; further cards of the maker  */
/* (up to 16 GPUs in all, in card-number order) have handles of the          */
/* library's own table. Every per-device operation accepts any of them. The  */
/* further GPUs are those of the last qvnml_init or out-of-band scan, and    */
/* they follow only a registry of two. An out-of-band scan that finds a GPU  */
/* replaces every GPU with its own, in bus order: the first two in the       */
/* registry, the third to the sixteenth as the further GPUs, each with its   */
/* snapshot after qvnml_out_of_band_init; the further GPUs of in-band        */
/* discovery are no longer counted or found, and their records are zeroed    */
/* (as after qvnml_shutdown) before the scan's own take their place. A scan  */
/* that finds none leaves every GPU as it was.                               */
/*                                                                           */
/* Trace events of the further GPUs' start-up: discovery writes "further     */
/* card path is <card path>" for each (where the first two get "True Card    */
/* path is"), before "true_count is: <n>", which still counts the registry's */
/* two; beyond sixteen GPUs it writes "more than 16 GPUs: the last <n> left   */
/* out" there too. Each start-up step then writes, after its events for the  */
/* first two GPUs, the same events for every further GPU in card order. A     */
/* machine of one or two GPUs gets exactly the events it always got.         */

/* Number of every current GPU, up to 16: those of the last qvnml_init, or
 * those of a later out-of-band scan that found a GPU.
 * QVNML_ERROR_INVALID_ARGUMENT for a null place. */
QVNML_API qvnml_return_t qvnml_device_get_count_all(uint32_t* count) QVNML_NOEXCEPT;

/* Handle of GPU `index` (0 to count - 1).
 * QVNML_ERROR_INVALID_ARGUMENT for an index not below the count or a null place. */
QVNML_API qvnml_return_t
qvnml_device_get_handle_by_index_all(uint32_t index, qvnml_device_t** handle) QVNML_NOEXCEPT;

/* Handle of the GPU at "DDDD:BB:DD.F" or "BB:DD.F" (domain 0), hex digits of
 * either case, nothing before or after. QVNML_ERROR_NOT_FOUND when no GPU is
 * there, QVNML_ERROR_INVALID_ARGUMENT for a null argument or a text of
 * another form (the handle untouched in both cases). Prints nothing and
 * writes no trace event. */
QVNML_API qvnml_return_t qvnml_device_get_handle_by_pci_bus_id_all(
    const char* bus_id, qvnml_device_t** handle) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Field values: many numbers in one call, each with its own status          */

/* Field numbers are fixed (never renumbered). Each value is the driver's
 * number as it reports it, unconverted, except the PCIe speeds and
 * generations; the comments give the driver's units. */
typedef enum {
  QVNML_FI_TEMP_INPUT = 0,            /* degrees C, temp1_input */
  QVNML_FI_TEMP_HIGHEST = 1,          /* degrees C, temp1_highest */
  QVNML_FI_TEMP_MIN = 2,              /* degrees C, temp1_min: lower threshold */
  QVNML_FI_TEMP_MAX = 3,              /* degrees C, temp1_max: upper threshold */
  QVNML_FI_TEMP_CRIT = 4,             /* degrees C, temp1_crit: critical threshold */
  QVNML_FI_TEMP_CTRL_MODE = 5,        /* temp1_ctrl_mode: 1 control on, 0 off */
  QVNML_FI_TEMP_GDDR = 6,             /* degrees C, qvn_gddr_temp: memory */
  QVNML_FI_VOLTAGE = 7,               /* mV, in0_input: core voltage */
  QVNML_FI_CURRENT = 8,               /* A, curr1_input */
  QVNML_FI_POWER_AVERAGE = 9,         /* W, power1_average */
  QVNML_FI_POWER_CAP = 10,            /* W, power1_cap */
  QVNML_FI_FAN_SPEED = 11,            /* RPM, fan1_input */
  QVNML_FI_FAN_MIN = 12,              /* RPM, fan1_min */
  QVNML_FI_FAN_MAX = 13,              /* RPM, fan1_max */
  QVNML_FI_FAN_PWM = 14,              /* RPM, pwm1: the fan speed the driver holds */
  QVNML_FI_FAN_PWM_MIN = 15,          /* RPM, pwm1_min (the setter's 1950 to 5998) */
  QVNML_FI_FAN_PWM_MAX = 16,          /* RPM, pwm1_max */
  QVNML_FI_CLOCK_GDDR_PHYS = 17,      /* Hz, qvn_gddr_phys_freq_mhz: memory clock */
  QVNML_FI_CLOCK_GFX = 18,            /* Hz, qvn_gfx_freq_mhz: graphics clock */
  QVNML_FI_CLOCK_ACPU = 19,           /* Hz, qvn_acpu_freq_mhz */
  QVNML_FI_CLOCK_CMCU = 20,           /* Hz, qvn_cmcu_freq_mhz */
  QVNML_FI_CLOCK_NDF = 21,            /* Hz, qvn_ndf_freq_mhz */
  QVNML_FI_PCIE_SPEED_CURRENT = 22,   /* tenths of GT/s ("16.0 GT/s PCIe" is 160) */
  QVNML_FI_PCIE_SPEED_MAX = 23,       /* tenths of GT/s */
  QVNML_FI_PCIE_WIDTH_CURRENT = 24,   /* lanes */
  QVNML_FI_PCIE_WIDTH_MAX = 25,       /* lanes */
  QVNML_FI_PCIE_GEN_CURRENT = 26,     /* generation of the current speed (0: none) */
  QVNML_FI_PCIE_GEN_MAX = 27,         /* generation of the maximum speed (0: none) */
  QVNML_FI_PCIE_AER_CORRECTABLE = 28, /* errors since boot, TOTAL_ERR_COR */
  QVNML_FI_PCIE_AER_FATAL = 29,       /* errors since boot, TOTAL_ERR_FATAL */
  QVNML_FI_PCIE_AER_NONFATAL = 30,    /* errors since boot, TOTAL_ERR_NONFATAL */
  QVNML_FI_PCIE_EVENT = 31,           /* bit flags, the event word qvn_pcie_event */
  QVNML_FI_GPU_CORES = 32,            /* cores: 1, 2 or 4 for the codes 0, 12, 123 */
  QVNML_FI_GDDR_COUNT = 33,           /* GDDR devices */
  QVNML_FI_DISPLAY_CONNECTED = 34,    /* 1 when a display is attached, else 0 */
  QVNML_FI_UTIL_GPU = 35,             /* percent; root only; GPU of minor number 0 only */
  QVNML_FI_UTIL_TDM = 36,             /* percent; as above */
  QVNML_FI_UTIL_GEOM = 37,            /* percent; as above */
  QVNML_FI_UTIL_3D = 38,              /* percent; as above */
  QVNML_FI_UTIL_CDM = 39,             /* percent; as above */
  QVNML_FI_MEM_FB_FREE = 40,          /* bytes, GPU-local pool; root only; per GPU */
  QVNML_FI_MEM_FB_TOTAL = 41,         /* bytes; as above */
  QVNML_FI_MEM_FB_USED = 42,          /* bytes; as above */
  QVNML_FI_MEM_SYS_FREE = 43,         /* bytes, system memory pool; as above */
  QVNML_FI_MEM_SYS_TOTAL = 44,        /* bytes; as above */
  QVNML_FI_MEM_SYS_USED = 45,         /* bytes; as above */
  QVNML_FI_COUNT = 46
} qvnml_field_t;

/* One entry of qvnml_device_get_field_values: the caller sets `field`; the
 * call sets `status` and `value` (0 unless the status is QVNML_SUCCESS). */
typedef struct {
  uint32_t field; /* a qvnml_field_t */
  qvnml_return_t status;
  int64_t value;
} qvnml_field_value_t;
QVNML_STATIC_ASSERT(sizeof(qvnml_field_value_t) == 16, "qvnml_field_value_t layout");

/* Reads each entry's field live from its node and sets its status and
 * value (0 unless the status is QVNML_SUCCESS); a field asked twice is
 * answered twice:
 *  - QVNML_SUCCESS;
 *  - QVNML_ERROR_NOT_SUPPORTED when the node does not exist (or the GPU has
 *    no hwmon directory), and the utilisation fields on every GPU but the
 *    one of minor number 0: the status file
 *    /sys/kernel/debug/qvngpu/status is the driver's as a whole;
 *  - QVNML_ERROR_NO_PERMISSION for the debugfs fields (utilisation, memory)
 *    when the caller is not root, whether or not the file exists;
 *  - QVNML_ERROR_FAILED when the node cannot be opened or read (a sysfs
 *    node that only root may read included), or its text holds no number
 *    that fits a signed 64-bit value (a text without leading digits, a link
 *    speed that is not a number, a core code other than 0, 12 and 123,
 *    status labels or memory pools not found);
 *  - QVNML_ERROR_INVALID_ARGUMENT for an unknown field number.
 * Numbers are read as the single readings read them (leading blanks and a
 * sign, digits, anything after them ignored), whole. The memory fields come
 * from the GPU's own debug dump /sys/kernel/debug/qvngpu/gpuNN/debug_dump,
 * NN its minor number in two digits. The display field is decided as
 * qvnml_device_get_display_status decides it: 0 also when the GPU has no
 * connector node or it cannot be read. A link generation is 0 for a speed
 * of no PCIe generation, as at start-up.
 * The call returns QVNML_SUCCESS whatever the entries' statuses, and
 * QVNML_ERROR_INVALID_ARGUMENT (entries untouched) for a handle that is not
 * a current GPU, null values with count > 0, or count > 1024. It prints
 * nothing and writes one trace event at most: when a file failed, the number
 * of such files and the first one with its reason. Each file is opened and
 * read once per call however many of its fields are asked; nothing blocks;
 * safe to call from several threads at once. */
QVNML_API qvnml_return_t qvnml_device_get_field_values(qvnml_device_t* handle, uint32_t count,
                                                       qvnml_field_value_t* values) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Processes                                                                 */

typedef struct {
  uint32_t pid;
  char name[64];        /* the process's name as it has it, from the Name
                           line of /proc/PID/status with the kernel's escapes
                           undone ("\\" a backslash, "\n" a line end), blanks
                           and control characters kept, cut to 63 bytes */
  int64_t gpu_memory;   /* bytes, MemoryUsageAllocGPUMemLMA */
  int64_t total_memory; /* bytes, MemoryUsageTotal */
} qvnml_process_info_t;
QVNML_STATIC_ASSERT(sizeof(qvnml_process_info_t) == 88, "qvnml_process_info_t layout");

/* Every living process that the driver's per-process statistics of this GPU
 * (its own /dev/dri/cardN, N its minor number) list, largest total first,
 * ties by ascending pid. A process that has exited by the time its name is
 * read (also one that waits to be reaped) is left out.
 * *count holds the capacity on entry and the number of processes on return:
 * QVNML_SUCCESS when they fit; QVNML_ERROR_INSUFFICIENT_SIZE with *count set
 * to the number needed and the first capacity entries filled when they do
 * not. A capacity of 0 asks for the number (QVNML_SUCCESS and 0 when there
 * are none). QVNML_ERROR_INVALID_ARGUMENT for a null count, null infos with
 * a capacity above 0, or a handle that is not a current GPU;
 * QVNML_ERROR_NOT_SUPPORTED without the DRM node; QVNML_ERROR_NO_PERMISSION
 * when the caller may not open it; QVNML_ERROR_FAILED when it does not open
 * otherwise or the request fails (then with one trace event saying why).
 * *count and infos are untouched on these failures. Prints nothing. */
QVNML_API qvnml_return_t qvnml_device_get_processes(qvnml_device_t* handle, uint32_t* count,
                                                    qvnml_process_info_t* infos) QVNML_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Exported internal steps                                                   */

/* Records the maker's GPUs among the DRM cards, slot 0 first. Always 0. */
QVNML_API int32_t discover_qvngpu_devices(void) QVNML_NOEXCEPT;

/* Start-up steps run by qvnml_init, in this order, over the recorded GPUs.
 * Each returns 0; get_product_hwmon_path returns -1 when a GPU has no hwmon
 * directory or when no GPU is recorded. */
QVNML_API int32_t get_product_name(void) QVNML_NOEXCEPT;
QVNML_API int32_t get_product_dbdf(void) QVNML_NOEXCEPT;
QVNML_API int32_t get_link_info(void) QVNML_NOEXCEPT;
QVNML_API int32_t get_product_hwmon_path(void) QVNML_NOEXCEPT;

/* Parses DDDD:BB:DD.F into four numbers. 0 when well formed; -1 otherwise,
 * with the numbers before the faulty position already stored. */
QVNML_API int32_t parse_dbdf(const char* pci_dbdf, uint64_t* domain, uint64_t* bus,
                             uint64_t* device, uint64_t* func) QVNML_NOEXCEPT;

/* Reads an attribute node into buf[ret_len]; its last byte, the line end,
 * gives way to the terminator. 0 when read (cut to fit if needed); -1 when
 * the node cannot be opened or read, with buf untouched. */
QVNML_API int32_t read_from_node(const char* path, char* buf, int32_t ret_len) QVNML_NOEXCEPT;

/* Stores the text into an attribute node with one write.
 * 0 when the write was accepted; -1 otherwise. */
QVNML_API int32_t write_to_node(const char* path, const char* writebuff) QVNML_NOEXCEPT;

/* Matches a POSIX extended pattern (case ignored, newline-sensitive, the
 * text's start not a line start) and hands out the whole match and groups
 * 1 to n as fresh allocations in out[0..n], which the caller frees.
 * 0 on success; -1 otherwise, with out untouched. */
QVNML_API int32_t pick_regex(const char* text, const char* pattern, int32_t n,
                             char** out) QVNML_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QVNML_H_ */
