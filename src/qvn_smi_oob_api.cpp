// Out-of-band access: the maker's GPUs found on the PCI bus through
// libpciaccess, a snapshot of the values that the GPU firmware keeps in
// BAR4, and the live readings and the query served from BAR4 without the
// kernel driver.
#include "qvnml.h"

#include <pciaccess.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "console.h"
#include "registry.h"
#include "text.h"

namespace {

constexpr uint32_t kDisplayVgaClass = 0x030000;  // display controller, VGA, interface 0
constexpr int kBar = 4;

// A firmware structure in BAR4: where it lies, how much of it is mapped,
// and the console line when it cannot be mapped.
struct WindowLayout {
  pciaddr_t offset;  // from the BAR's base
  pciaddr_t size;
  const char* failure;
};

constexpr WindowLayout kBoardWindow = {0x58000, 4096, "Faild to map BAR4"};
constexpr WindowLayout kFirmwareWindow = {0x59000, 19440, "Faild to map FW GLOABL STRUCT BAR4"};
constexpr WindowLayout kCmcuWindow = {0x6ff000, 440, "Faild to map CMCUVars_T BAR4"};

// Board configuration window.
constexpr size_t kFrequencyIndex = 1560;
constexpr size_t kNdfIndex = 1564;
constexpr size_t kAcpuClock = 1584;
constexpr size_t kCmcuClock = 1604;
constexpr size_t kFirmwareVersion = 1688;
constexpr size_t kVoltageCode = 1696;
constexpr size_t kDesignerCode = 1700;
constexpr size_t kVersionCode = 1701;
constexpr size_t kMemoryClockIndex = 2820;
constexpr size_t kMemoryTotal = 2832;
// Firmware global window.
constexpr size_t kVbiosText = 104;
constexpr size_t kVbiosWidth = 64;
constexpr size_t kTemperature = 168;
// CMCUVars_T window.
constexpr size_t kFanSpeed = 252;

constexpr const char* kFrequencyTexts[] = {"800M",  "700M",  "600M",  "400M",  "900M",
                                           "1G",    "1050M", "1.1G",  "1150M", "1.2G",
                                           "1250M", "1.3G",  "1350M", "1.4G",  "1.5G"};
constexpr const char* kNdfFrequencyTexts[] = {"1.6G", "1.5G"};
constexpr uint32_t kMemoryClocks[] = {1000, 1500, 1750, 1900, 2000};

struct VoltageCode {
  int32_t code;
  const char* text;
};
constexpr VoltageCode kVoltageCodes[] = {{83, "760mV"},  {89, "800mV"},  {96, "840mV"},
                                         {103, "880mV"}, {115, "960mV"}, {121, "1000mV"},
                                         {140, "1120mV"}};

constexpr const char* kBoardDesigners[] = {"QVN", "Pelmora", "Saltreeve"};
constexpr const char* kBoardVersions[] = {"A0"};

// Entry `index` of a table; an index outside it gives `outside`, so that a
// firmware word never reads past a table.
template <typename T, size_t N>
T table_entry(const T (&table)[N], uint64_t index, T outside) noexcept {
  return index < N ? table[index] : outside;
}

// A clock from an entry of a frequency text table; 0 outside the table.
template <size_t N>
int32_t clock_of_text(const char* const (&table)[N], uint32_t index) noexcept {
  const char* text = table_entry<const char*>(table, index, nullptr);
  return text == nullptr ? 0 : convert_freq_str2_int(text);
}

// libpciaccess keeps one table of mappings per device, which it reallocates
// on every map and release without a lock, and it refuses to map a range of
// a device that is mapped already. Every operation that maps windows holds
// its device's lock from its first map to its last release, so that
// readings of one GPU on several threads take their turns instead of
// freeing the table twice or failing on each other's windows. The table is
// the device's own, so each device has its own lock: a GPU whose windows
// are slow to map never holds up another GPU's readings.
class WindowLocks {
 public:
  // The lock of a device; devices beyond the table's size share its last
  // lock, which only makes them take turns.
  std::mutex& of(const pci_device* device) noexcept {
    std::lock_guard<std::mutex> hold(table_);
    size_t slot = 0;
    while (slot + 1 < kSlots && owners_[slot] != nullptr && owners_[slot] != device) ++slot;
    if (owners_[slot] == nullptr) owners_[slot] = device;
    return locks_[slot];
  }

  // Forgets the devices, whose memory the PCI system frees as it ends; no
  // reading runs then (initialisation overlaps no other call).
  void forget() noexcept {
    std::lock_guard<std::mutex> hold(table_);
    for (const pci_device*& owner : owners_) owner = nullptr;
  }

 private:
  static constexpr size_t kSlots = qvn::kMaxAllDevices;
  std::mutex table_;  // held for the lookup alone, never while mapping
  const pci_device* owners_[kSlots] = {};
  std::mutex locks_[kSlots];
};

WindowLocks g_windows;

class WindowsHeld {
 public:
  explicit WindowsHeld(const pci_device* device) noexcept : hold_(g_windows.of(device)) {}

 private:
  std::lock_guard<std::mutex> hold_;
};

// One window of a GPU's BAR4, mapped read-only for the owner's lifetime;
// its owner holds its device's lock (WindowsHeld).
// A window that cannot be mapped is reported on the console, the same way
// for every reader.
class MappedWindow {
 public:
  MappedWindow(pci_device* device, const WindowLayout& layout) noexcept
      : device_(device), size_(layout.size) {
    error_ = pci_device_map_range(device, device->regions[kBar].base_addr + layout.offset,
                                  layout.size, 0, &memory_);
    if (error_ != 0 || memory_ == nullptr) {
      memory_ = nullptr;
      qvn::console_printf("%s\nError: %s\n", layout.failure, qvn::ErrnoText(error_).c_str());
    }
  }
  ~MappedWindow() { release(); }
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;

  bool mapped() const noexcept { return memory_ != nullptr; }

  // A little-endian value at `offset`; one that would end past the window
  // reads 0, so nothing outside the mapping is ever touched.
  template <typename T>
  T load(size_t offset) const noexcept {
    T value{};
    if (mapped() && offset + sizeof value <= size_) {
      memcpy(&value, static_cast<const char*>(memory_) + offset, sizeof value);
    }
    return value;
  }

  // The text in the `width` bytes at `offset`, cut to dst_width - 1
  // characters and terminated; the window bounds the read.
  void copy_text(size_t offset, size_t width, char* dst, size_t dst_width) const noexcept {
    size_t room = mapped() && offset < size_ ? size_ - offset : 0;
    size_t limit = width < room ? width : room;
    const char* src = limit > 0 ? static_cast<const char*>(memory_) + offset : "";
    qvn::copy_text(dst, limit + 1 < dst_width ? limit + 1 : dst_width, src);
  }

  // Unmaps now; the result of the release (0 when nothing is mapped).
  int release() noexcept {
    if (memory_ == nullptr) return 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    int result = pci_device_unmap_memory_range(device_, memory_, size_);
#pragma GCC diagnostic pop
    memory_ = nullptr;
    return result;
  }

 private:
  pci_device* device_;
  pciaddr_t size_;
  void* memory_ = nullptr;
  int error_ = 0;
};

struct IteratorDestroyer {
  void operator()(pci_device_iterator* iterator) const noexcept { pci_iterator_destroy(iterator); }
};
using UniqueIterator = std::unique_ptr<pci_device_iterator, IteratorDestroyer>;

// Whether the PCI system that an earlier scan started is still up; the
// registry's devices belong to it.
bool g_pci_system_up = false;

// Cleans up the PCI system, which frees every device it listed, after
// clearing the registry's references to them, so that no record is left
// pointing at freed memory.
void end_pci_system() noexcept {
  for (qvnml_device_t& device : globals.devices) device.pci_dev = nullptr;
  for (int i = qvn::recorded_devices(); i < qvn::all_devices(); ++i) {
    qvn::device_at(i)->pci_dev = nullptr;
  }
  g_windows.forget();
  pci_system_cleanup();
  g_pci_system_up = false;
}

bool is_makers_gpu(const pci_device* device) noexcept {
  return device->device_class == kDisplayVgaClass && device->vendor_id == QVNML_PCI_VENDOR_ID;
}

uint64_t bus_order(const pci_device* device) noexcept {
  return (uint64_t{device->domain} << 32) | (uint64_t{device->bus} << 16) |
         (uint64_t{device->dev} << 8) | device->func;
}

// The maker's GPUs that a scan found: the first kMaxAllDevices in bus
// order, whatever order the bus lists them in.
class ScanMatches {
 public:
  void add(pci_device* device) noexcept {
    int at = count_;
    while (at > 0 && bus_order(devices_[at - 1]) > bus_order(device)) --at;
    if (at >= qvn::kMaxAllDevices) return;  // past the sixteenth in bus order
    int kept = count_ < qvn::kMaxAllDevices ? count_ : qvn::kMaxAllDevices - 1;
    std::copy_backward(devices_ + at, devices_ + kept, devices_ + kept + 1);
    devices_[at] = device;
    if (count_ < qvn::kMaxAllDevices) ++count_;
  }

  // The first two go into the registry, the rest into the table of further
  // GPUs, replacing every GPU of in-band discovery; a scan that found none
  // records nothing.
  void record() const noexcept {
    if (count_ == 0) return;
    const int in_registry = count_ < qvn::kMaxDevices ? count_ : qvn::kMaxDevices;
    for (int i = 0; i < in_registry; ++i) globals.devices[i].pci_dev = devices_[i];
    globals.device_count = in_registry;
    qvnml_device_t* further = qvn::reset_further_devices(count_ - in_registry);
    for (int i = in_registry; i < count_; ++i) further[i - in_registry].pci_dev = devices_[i];
  }

 private:
  pci_device* devices_[qvn::kMaxAllDevices] = {};
  int count_ = 0;
};

// Copies the first `width` bytes of a text field of the record, terminated
// in its last byte.
void copy_field(char* dst, const char* src, size_t width) noexcept {
  memcpy(dst, src, width);
  dst[width - 1] = '\0';
}

// The BAR4 snapshot of the device, copied into the record. 0 when all three
// windows could be mapped; -1 otherwise, and the record is left as it was
// when the first or second window cannot be mapped.
int32_t take_snapshot(qvnml_device_t& record, pci_device* device) noexcept {
  WindowsHeld held(device);
  MappedWindow board(device, kBoardWindow);
  if (!board.mapped()) return -1;
  int32_t gfx_freq = clock_of_text(kFrequencyTexts, board.load<uint32_t>(kFrequencyIndex));
  int32_t ndf_freq = clock_of_text(kNdfFrequencyTexts, board.load<uint32_t>(kNdfIndex));
  uint32_t memory_freq = table_entry(kMemoryClocks, board.load<uint32_t>(kMemoryClockIndex), 0u);
  char name[64] = {};
  snprintf(name, sizeof name - 1, "%s TARVO %s",
           BoardDesignerStr(board.load<uint8_t>(kDesignerCode)),
           BoardVersionStr(board.load<uint8_t>(kVersionCode)));

  MappedWindow firmware(device, kFirmwareWindow);
  if (!firmware.mapped()) return -1;
  char vbios[64] = {};
  firmware.copy_text(kVbiosText, kVbiosWidth, vbios, sizeof vbios);
  uint32_t word = board.load<uint32_t>(kFirmwareVersion);
  char fw_ver[64] = {};
  snprintf(fw_ver, sizeof fw_ver - 1, "v%x.%x.%x", word >> 24, (word >> 16) & 0xff, word & 0xffff);

  record.domain = device->domain;
  record.bus = device->bus;
  record.device = device->dev;
  record.func = device->func;
  record.pci_device_id = device->device_id;
  record.oob_gddr_phys_freq = static_cast<int32_t>(memory_freq);
  record.oob_gfx_freq = gfx_freq;
  record.oob_ndf_freq = ndf_freq;
  record.oob_acpu_freq = static_cast<int32_t>(board.load<uint32_t>(kAcpuClock));
  record.oob_cmcu_freq = static_cast<int32_t>(board.load<uint32_t>(kCmcuClock));
  record.oob_fb_total = board.load<uint64_t>(kMemoryTotal);
  memcpy(record.oob_vbios_version, vbios, sizeof vbios);
  memcpy(record.oob_fw_ver, fw_ver, sizeof fw_ver);
  memcpy(record.oob_name, name, sizeof name);

  // The CMCUVars_T window must be reachable too; nothing is read from it here.
  MappedWindow cmcu(device, kCmcuWindow);
  if (!cmcu.mapped()) return -1;
  board.release();
  firmware.release();
  cmcu.release();
  return 0;
}

}  // namespace

extern "C" {

// A new scan starts a fresh PCI system: the one an earlier scan left up is
// cleaned up first, as pci_system_init would otherwise lose it with its
// /proc/mtrr descriptor.
int32_t is_qvngpu_driver_loaded(struct pci_device** device) noexcept {
  if (device == nullptr) return -1;
  if (g_pci_system_up) end_pci_system();
  if (pci_system_init() != 0) {
    qvn::console_printf("Failed to initialize PCI system.\n");
    pci_system_cleanup();  // what the failed start had allocated
    return -1;
  }
  g_pci_system_up = true;

  // No iterator (out of memory) lists no device.
  UniqueIterator iterator(pci_id_match_iterator_create(nullptr));
  pci_device* last_match = nullptr;
  ScanMatches matches;
  while (pci_device* candidate = iterator ? pci_device_next(iterator.get()) : nullptr) {
    *device = candidate;
    if (pci_device_probe(candidate) != 0) {
      qvn::console_printf("Failed to probe PCI device.\n");
      iterator.reset();
      // Every device goes with the PCI system: the records keep their count
      // but no device, and the caller gets none rather than a freed one.
      matches.record();
      end_pci_system();
      *device = nullptr;
      return -1;
    }
    if (!is_makers_gpu(candidate)) continue;
    matches.add(candidate);
    last_match = candidate;  // beyond the sixteenth too
  }
  iterator.reset();
  matches.record();

  *device = last_match;
  if (last_match == nullptr) return -1;
  if (pci_device_has_kernel_driver(last_match)) {
    qvn::console_printf("PCI device driver is loaded.\n");
    return 0;
  }
  return 1;
}

int32_t qvnml_pci_out_of_band_manager(int32_t index, struct pci_device* device) noexcept {
  if (device == nullptr || index < 0 || index >= qvn::kMaxDevices) return -1;
  return take_snapshot(globals.devices[index], device);
}

// Every GPU the scan recorded, the registry's and the further ones, in bus
// order; a record without a device (none found) is skipped.
int32_t qvnml_out_of_band_init(void) noexcept {
  struct pci_device* last = nullptr;
  is_qvngpu_driver_loaded(&last);
  for (int i = 0; i < qvn::all_devices(); ++i) {
    qvnml_device_t* record = qvn::device_at(i);
    if (record->pci_dev != nullptr) take_snapshot(*record, record->pci_dev);
  }
  return 1;
}

// Negative codes lie outside the tables too.
const char* BoardDesignerStr(int32_t code) noexcept {
  return table_entry(kBoardDesigners, static_cast<uint32_t>(code), "Unkonw-Designer");
}

const char* BoardVersionStr(int32_t code) noexcept {
  return table_entry(kBoardVersions, static_cast<uint32_t>(code), "Unkonw-Version");
}

// Only texts in GHz give a clock: "1.1G" is 1100, "800M" is 0. A value
// that no 32-bit clock holds gives 0 as well.
int32_t convert_freq_str2_int(const char* text) noexcept {
  if (text == nullptr) return -1;
  size_t length = strlen(text);
  if (length == 0 || text[length - 1] != 'G') return 0;
  double mhz = strtod(text, nullptr) * 1000.0;
  if (!(mhz > -2147483649.0 && mhz < 2147483648.0)) return 0;
  return static_cast<int32_t>(mhz);
}

const char* GCoreVoltageStr(int32_t code) noexcept {
  for (const VoltageCode& row : kVoltageCodes) {
    if (row.code == code) return row.text;
  }
  return "Unknow";
}

// A code outside the table ("Unknow" holds no number) leaves the value as
// it was and gives -1.
int32_t qvnml_device_get_power_info_by_out_of_band(qvnml_device_t* handle,
                                                   int32_t* voltage) noexcept {
  if (handle == nullptr || voltage == nullptr || handle->pci_dev == nullptr) return -1;
  WindowsHeld held(handle->pci_dev);
  MappedWindow board(handle->pci_dev, kBoardWindow);
  if (!board.mapped()) return -1;
  int32_t millivolts = 0;
  bool known = sscanf(GCoreVoltageStr(static_cast<int32_t>(board.load<uint32_t>(kVoltageCode))),
                      "%dmV", &millivolts) == 1;
  int released = board.release();
  if (!known) return -1;
  *voltage = millivolts;
  return released;
}

int32_t qvnml_device_get_temp_info_by_out_of_band(qvnml_device_t* handle,
                                                  qvnml_temper_info_t* temper) noexcept {
  if (handle == nullptr || temper == nullptr || handle->pci_dev == nullptr) return -1;
  WindowsHeld held(handle->pci_dev);
  MappedWindow firmware(handle->pci_dev, kFirmwareWindow);
  if (!firmware.mapped()) return -1;
  temper->temp_input = static_cast<int32_t>(firmware.load<uint32_t>(kTemperature));
  return firmware.release();
}

int32_t qvnml_device_get_fan_speed_by_out_of_band(qvnml_device_t* handle, int32_t* speed) noexcept {
  if (handle == nullptr || speed == nullptr || handle->pci_dev == nullptr) return -1;
  WindowsHeld held(handle->pci_dev);
  MappedWindow cmcu(handle->pci_dev, kCmcuWindow);
  if (!cmcu.mapped()) return -1;
  *speed = static_cast<int32_t>(cmcu.load<uint32_t>(kFanSpeed));
  cmcu.release();
  return 0;
}

// A reading that fails leaves 0 in its field; the query itself never fails.
int32_t qvnml_device_query_by_out_of_band(qvnml_device_t* handle,
                                          qvnml_device_query_t* query) noexcept {
  if (handle == nullptr || query == nullptr) return -1;
  query->gddr_phys_freq = static_cast<uint32_t>(handle->oob_gddr_phys_freq);
  query->gfx_freq = static_cast<uint32_t>(handle->oob_gfx_freq);
  query->acpu_freq = static_cast<uint32_t>(handle->oob_acpu_freq);
  query->cmcu_freq = static_cast<uint32_t>(handle->oob_cmcu_freq);
  query->ndf_freq = static_cast<uint32_t>(handle->oob_ndf_freq);
  query->pci_domain = handle->domain;
  query->pci_bus = handle->bus;
  query->pci_device = handle->device;
  query->pci_function = handle->func;
  query->pci_device_id = handle->pci_device_id;
  copy_field(query->vbios_version, handle->oob_vbios_version, sizeof query->vbios_version);
  copy_field(query->fw_ver, handle->oob_fw_ver, sizeof query->fw_ver);
  query->fb_total = static_cast<int64_t>(handle->oob_fb_total);
  copy_field(query->name, handle->oob_name, sizeof query->name);

  qvnml_temper_info_t temper = {};
  qvnml_device_get_temp_info_by_out_of_band(handle, &temper);
  query->temp_input = temper.temp_input;
  int32_t voltage = 0;
  qvnml_device_get_power_info_by_out_of_band(handle, &voltage);
  query->power_voltage = voltage;
  int32_t speed = 0;
  qvnml_device_get_fan_speed_by_out_of_band(handle, &speed);
  query->fan_speed = speed;
  return 0;
}

}  // extern "C"
