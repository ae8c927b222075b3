// One reading of a GPU for the tools: its identity texts, every field value
// (one library call) and its processes, each value with the reason it is
// missing, if it is. Through the public interface only.
#ifndef QVN_TOOLS_GPU_READING_H_
#define QVN_TOOLS_GPU_READING_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu_fields.h"
#include "qvnml.h"

namespace qvntools {

// Why a value is missing; kNone when it is there. kTimeout: the GPU did not
// answer within the tool's deadline.
enum class Reason { kNone, kNotSupported, kNoPermission, kFailed, kTimeout };
Reason reason_of(qvnml_return_t status);
// "not_supported", "no_permission", "read_failed", "timeout" (JSON, metric
// labels).
const char* reason_key(Reason reason);

struct NumberValue {
  Reason reason = Reason::kFailed;
  int64_t value = 0;  // in driver units (see the header's field table)
};

struct TextValue {
  Reason reason = Reason::kFailed;
  std::string text;
};

// Words of the driver's GPU statistics: bValid to DMOSStatCumulative[8].
constexpr size_t kStatisticWords = 41;

struct GpuReading {
  uint32_t index = 0;
  qvnml_device_t* handle = nullptr;
  bool out_of_band = false;  // read from the PCI bus and BAR4
  int64_t read_at_ms = 0;    // when the reading began: milliseconds since the epoch
  bool timed_out = false;    // did not answer within the deadline (timed_out_reading)
  std::array<NumberValue, QVNML_FI_COUNT> numbers{};
  TextValue name, bus_id, uuid, serial, vbios, fw_version;
  TextValue driver_version;                                      // kNotSupported unless asked for
  TextValue primary_id, primary_core_id, asic_type, mmbar_type;  // kNotSupported unless asked for
  NumberValue minor_number, pci_domain, pci_bus, pci_device, pci_function, pci_bdfid;
  NumberValue pci_device_id;  // the PCI device's "device" node; out-of-band, the scan's
  // The driver gives them through /dev/dri/card0 only: kNotSupported on
  // every other GPU, and unless asked for.
  std::array<NumberValue, kStatisticWords> statistics{};
  Reason processes_reason = Reason::kFailed;
  std::vector<qvnml_process_info_t> processes;  // largest total first
};

// Handles of every GPU that qvnml_init found, in index order.
std::vector<qvnml_device_t*> all_gpus();

// What a reading includes beyond the field values and identity texts.
struct ReadOptions {
  bool processes = true;
  bool driver_version = true;  // the driver's as a whole: one debug dump read
  bool statistics = false;     // the driver's GPU statistics, through the query
  bool details = false;        // primary ids, ASIC and BAR types: four more node reads
  bool identity = true;        // serial (and uuid), VBIOS and firmware texts: three node reads
  bool device_id = true;       // the PCI device id: the PCI device's "device" node
  // The field values to read, so that a narrow output opens only its own
  // nodes; empty: every one. Those left out are kNotSupported.
  std::vector<qvnml_field_t> numbers;
};

// The field values and the identity texts alone: no processes, no driver's
// version, no statistics, no details, no PCI device id (the device monitor
// and the health checks).
ReadOptions values_and_identity();

// A GPU to read: its index among the GPUs found, and its handle.
struct GpuRef {
  uint32_t index;
  qvnml_device_t* handle;
};

// Reads the GPUs afresh, in the order given. The driver's version belongs
// to the driver as a whole: it is read once and given to every reading.
std::vector<GpuReading> read_gpus(const std::vector<GpuRef>& gpus, const ReadOptions& options = {});

// Reads one GPU afresh, all but the driver's version (kNotSupported).
GpuReading read_gpu(const GpuRef& gpu, const ReadOptions& options);

// A reading in which nothing is known, each value missing for `reason`:
// kNotSupported is the state of every value out-of-band until a source
// gives it.
GpuReading missing_reading(uint32_t index, qvnml_device_t* handle, Reason reason);

// The reading of a GPU that did not answer in time: its start-up facts
// (name, bus identifier, minor number, served from the library's record
// without asking the driver) and every other value missing for kTimeout.
GpuReading timed_out_reading(const GpuRef& gpu);

// The kernel driver's version (root only), through any GPU's handle.
TextValue read_driver_version(qvnml_device_t* handle);

// Every process of the GPU (the two-step count protocol); the status of the
// listing.
qvnml_return_t read_processes(qvnml_device_t* handle, std::vector<qvnml_process_info_t>* out);

// The value of a field of a reading: a number in driver units, or a text.
struct FieldValue {
  Reason reason = Reason::kFailed;
  bool is_text = false;
  int64_t number = 0;
  std::string text;
};
FieldValue value_of(const GpuReading& reading, const FieldSpec& spec);

// The wall clock now, in milliseconds since the epoch.
int64_t now_ms();

// A time in local time: "2027/01/01 22:59:48.123", or in ISO 8601 with the
// offset: "2027-01-01T22:59:48.123+00:00".
std::string local_time_text(int64_t ms);
std::string iso8601_text(int64_t ms);

}  // namespace qvntools

#endif  // QVN_TOOLS_GPU_READING_H_
