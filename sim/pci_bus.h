// The machine's PCI bus as Linux shows it in sysfs, and the structures that
// the GPU firmware keeps in BAR4. libpciaccess reads, per device under
// /sys/bus/pci/devices/DDDD:BB:DD.F: the six ID attributes (vendor, device,
// class, revision, subsystem_vendor, subsystem_device; config's first 48
// bytes when one is missing) when the PCI system starts, config (256 bytes)
// and resource when it probes a device, whether the driver link resolves,
// and resourceN when it maps part of BAR N (read-only: opened O_RDONLY and
// mapped shared at the offset into the BAR).
#ifndef QVNSIM_PCI_BUS_H_
#define QVNSIM_PCI_BUS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace qvnsim {

// Board configuration window: BAR4 + 0x58000.
struct BoardWindow {
  uint32_t frequency_index = 0;     // 1560: index into the graphics clock texts
  uint32_t ndf_index = 0;           // 1564: index into the NDF clock texts
  uint32_t acpu_freq = 0;           // 1584: MHz
  uint32_t cmcu_freq = 0;           // 1604: MHz
  uint32_t fw_version = 0;          // 1688: major << 24 | minor << 16 | patch
  uint32_t voltage_code = 0;        // 1696: GPU core voltage code
  uint8_t designer = 0;             // 1700: board designer code
  uint8_t version = 0;              // 1701: board version code
  uint32_t memory_clock_index = 0;  // 2820: index into the memory clocks
  uint64_t memory_total = 0;        // 2832: device memory total
};

// Firmware global window: BAR4 + 0x59000.
struct FirmwareWindow {
  std::string vbios_version;  // 104: up to 64 bytes, terminated only when shorter
  uint32_t temperature = 0;   // 168: current GPU temperature
};

// CMCUVars_T window: BAR4 + 0x6ff000.
struct CmcuWindow {
  uint32_t fan_speed = 0;  // 252
};

struct PciDevice {
  std::string location;  // DDDD:BB:DD.F, lower-case hexadecimal
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint32_t class_code = 0;  // base class, subclass, programming interface
  uint8_t revision = 0;
  uint16_t subsystem_vendor = 0;
  uint16_t subsystem_device = 0;
  std::string driver;        // the bound kernel driver; empty: none
  uint64_t bar4_base = 0;    // 0: the device has no BAR4
  uint64_t bar4_size = 0;    // bytes; the windows (or parts) beyond it are cut off
  bool probe_fails = false;  // no config file: libpciaccess lists it but cannot probe it
  BoardWindow board;
  FirmwareWindow firmware;
  CmcuWindow cmcu;
};

struct PciBus {
  bool present = true;  // false: no /sys/bus/pci/devices, so no PCI system starts
  std::vector<PciDevice> devices;

  PciDevice* find(const std::string& location);
  PciDevice& at(const std::string& location);  // throws when absent
  // A GPU of the maker (class 0x030000, no driver bound) with every firmware
  // field zero and a BAR4 of 8 MiB.
  PciDevice& add_gpu(const std::string& location);
};

// The window layout, as the firmware keeps it.
constexpr uint64_t kBoardWindowOffset = 0x58000;
constexpr uint64_t kFirmwareWindowOffset = 0x59000;
constexpr uint64_t kCmcuWindowOffset = 0x6ff000;
constexpr uint64_t kDefaultBar4Size = 0x800000;

// The scenario's "pci" section. Throws std::runtime_error naming the entry.
PciBus pci_bus_of(const nlohmann::json& spec);
nlohmann::json json_of(const PciBus& bus);

// Contents of a device's sysfs files.
std::string config_space(const PciDevice& device);    // 4096 bytes, a PCIe device's
std::string resource_table(const PciDevice& device);  // the 13 lines of "resource"
// The firmware's bytes in resource4, each run at its offset into BAR4
// (before the cut at the BAR's size).
std::vector<std::pair<uint64_t, std::string>> bar4_contents(const PciDevice& device);
// The six ID attributes, by file name, as sysfs shows them.
std::vector<std::pair<std::string, std::string>> id_attributes(const PciDevice& device);

}  // namespace qvnsim

#endif  // QVNSIM_PCI_BUS_H_
