// The driver's nodes, each named once: where it lies, its name there, how
// its text is read and the unit of what it holds. The single readings, the
// start-up steps, the setters and the field values all take their nodes from
// this table, so that a node the library starts to use is one row here.
#ifndef QVN_SRC_DRIVER_NODES_H_
#define QVN_SRC_DRIVER_NODES_H_

#include <stddef.h>
#include <stdint.h>

#include <iterator>

namespace qvn {

// Where a node lies.
enum class Dir : uint8_t {
  kHwmon,       // the GPU's hwmon path
  kCard,        // the GPU's card path
  kConnectors,  // the connector status nodes under the card path
  kStatusFile,  // the driver's status file: the driver's as a whole, root only
  kDebugDump,   // the debug dump of the GPU's own debugfs directory, root only
};

// How a node's text gives its figures.
enum class Parse : uint8_t {
  kNumber,       // its leading number
  kCoreCode,     // the core layout code, as a number of cores
  kLinkSpeed,    // figure 0: tenths of GT/s; figure 1: the PCIe generation
  kAerTotal,     // the total of the key's line
  kDisplay,      // 1 when a connector says "connected", else 0
  kUtilisation,  // figures 0 to 4: GPU, TDM, GEOM, 3D, CDM percent
  kMemory,       // figures 0 to 5: fb free, total, used; sys free, total, used
  kText,         // a text, handed out as it is
};

// The unit of what the node's text holds, as the driver writes it.
enum class Unit : uint8_t {
  kNone,     // a text, a code or flags
  kCelsius,  // degrees C
  kMillivolt,
  kAmpere,
  kWatt,
  kRpm,
  kHertz,  // the "_freq_mhz" nodes count in Hz
  kGtPerS,
  kLanes,
  kCount,  // errors, devices
  kPercent,
  kBytes,
};

// Every node, in the order of kDriverNodes.
enum class Node : uint8_t {
  kTempInput,
  kTempHighest,
  kTempMin,
  kTempMax,
  kTempCrit,
  kTempCtrlMode,
  kGddrTemp,
  kVoltage,
  kCurrent,
  kPowerAverage,
  kPowerCap,
  kFanSpeed,
  kFanMin,
  kFanMax,
  kFanPwm,
  kFanPwmMin,
  kFanPwmMax,
  kClockGddrPhys,
  kClockGfx,
  kClockAcpu,
  kClockCmcu,
  kClockNdf,
  kLinkSpeedCurrent,
  kLinkSpeedMax,
  kLinkWidthCurrent,
  kLinkWidthMax,
  kAerCorrectable,
  kAerFatal,
  kAerNonfatal,
  kPcieEvent,
  kPcieMmbarType,
  kGpuCore,
  kGddrCount,
  kVbios,
  kChipId,
  kFwVer,
  kPrimaryId,
  kPrimaryCoreId,
  kAsciType,
  kProductName,
  kDbdf,
  kVendor,
  kConnectorStatus,
  kStatusFile,
  kDebugDump,
};

struct DriverNode {
  Node node;  // the row's own name: row i is node i
  Dir dir;
  const char* name;  // relative to the directory
  Parse parse;
  Unit unit;
  const char* key = nullptr;  // the AER total's line
};

inline constexpr DriverNode kDriverNodes[] = {
    {Node::kTempInput, Dir::kHwmon, "temp1_input", Parse::kNumber, Unit::kCelsius},
    {Node::kTempHighest, Dir::kHwmon, "temp1_highest", Parse::kNumber, Unit::kCelsius},
    {Node::kTempMin, Dir::kHwmon, "temp1_min", Parse::kNumber, Unit::kCelsius},
    {Node::kTempMax, Dir::kHwmon, "temp1_max", Parse::kNumber, Unit::kCelsius},
    {Node::kTempCrit, Dir::kHwmon, "temp1_crit", Parse::kNumber, Unit::kCelsius},
    {Node::kTempCtrlMode, Dir::kHwmon, "temp1_ctrl_mode", Parse::kNumber, Unit::kNone},
    {Node::kGddrTemp, Dir::kHwmon, "qvn_gddr_temp", Parse::kNumber, Unit::kCelsius},
    {Node::kVoltage, Dir::kHwmon, "in0_input", Parse::kNumber, Unit::kMillivolt},
    {Node::kCurrent, Dir::kHwmon, "curr1_input", Parse::kNumber, Unit::kAmpere},
    {Node::kPowerAverage, Dir::kHwmon, "power1_average", Parse::kNumber, Unit::kWatt},
    {Node::kPowerCap, Dir::kHwmon, "power1_cap", Parse::kNumber, Unit::kWatt},
    {Node::kFanSpeed, Dir::kHwmon, "fan1_input", Parse::kNumber, Unit::kRpm},
    {Node::kFanMin, Dir::kHwmon, "fan1_min", Parse::kNumber, Unit::kRpm},
    {Node::kFanMax, Dir::kHwmon, "fan1_max", Parse::kNumber, Unit::kRpm},
    {Node::kFanPwm, Dir::kHwmon, "pwm1", Parse::kNumber, Unit::kRpm},
    {Node::kFanPwmMin, Dir::kHwmon, "pwm1_min", Parse::kNumber, Unit::kRpm},
    {Node::kFanPwmMax, Dir::kHwmon, "pwm1_max", Parse::kNumber, Unit::kRpm},
    {Node::kClockGddrPhys, Dir::kHwmon, "qvn_gddr_phys_freq_mhz", Parse::kNumber, Unit::kHertz},
    {Node::kClockGfx, Dir::kHwmon, "qvn_gfx_freq_mhz", Parse::kNumber, Unit::kHertz},
    {Node::kClockAcpu, Dir::kHwmon, "qvn_acpu_freq_mhz", Parse::kNumber, Unit::kHertz},
    {Node::kClockCmcu, Dir::kHwmon, "qvn_cmcu_freq_mhz", Parse::kNumber, Unit::kHertz},
    {Node::kClockNdf, Dir::kHwmon, "qvn_ndf_freq_mhz", Parse::kNumber, Unit::kHertz},
    {Node::kLinkSpeedCurrent, Dir::kCard, "device/current_link_speed", Parse::kLinkSpeed,
     Unit::kGtPerS},
    {Node::kLinkSpeedMax, Dir::kCard, "device/max_link_speed", Parse::kLinkSpeed, Unit::kGtPerS},
    {Node::kLinkWidthCurrent, Dir::kCard, "device/current_link_width", Parse::kNumber,
     Unit::kLanes},
    {Node::kLinkWidthMax, Dir::kCard, "device/max_link_width", Parse::kNumber, Unit::kLanes},
    {Node::kAerCorrectable, Dir::kCard, "device/aer_dev_correctable", Parse::kAerTotal,
     Unit::kCount, "TOTAL_ERR_COR"},
    {Node::kAerFatal, Dir::kCard, "device/aer_dev_fatal", Parse::kAerTotal, Unit::kCount,
     "TOTAL_ERR_FATAL"},
    {Node::kAerNonfatal, Dir::kCard, "device/aer_dev_nonfatal", Parse::kAerTotal, Unit::kCount,
     "TOTAL_ERR_NONFATAL"},
    {Node::kPcieEvent, Dir::kHwmon, "qvn_pcie_event", Parse::kNumber, Unit::kNone},
    {Node::kPcieMmbarType, Dir::kHwmon, "qvn_pcie_mmbar_type", Parse::kText, Unit::kNone},
    {Node::kGpuCore, Dir::kHwmon, "qvn_gpu_core", Parse::kCoreCode, Unit::kCount},
    {Node::kGddrCount, Dir::kHwmon, "qvn_gddr_count", Parse::kNumber, Unit::kCount},
    {Node::kVbios, Dir::kHwmon, "qvn_vbios", Parse::kText, Unit::kNone},
    {Node::kChipId, Dir::kHwmon, "qvn_chip_id", Parse::kText, Unit::kNone},
    {Node::kFwVer, Dir::kHwmon, "qvn_fw_ver", Parse::kText, Unit::kNone},
    {Node::kPrimaryId, Dir::kHwmon, "qvn_gpu_primary_id", Parse::kText, Unit::kNone},
    {Node::kPrimaryCoreId, Dir::kHwmon, "qvn_gpu_primary_core_id", Parse::kText, Unit::kNone},
    {Node::kAsciType, Dir::kHwmon, "qvn_asci_type", Parse::kText, Unit::kNone},
    {Node::kProductName, Dir::kCard, "qvn_product_name", Parse::kText, Unit::kNone},
    {Node::kDbdf, Dir::kCard, "qvn_dbdf", Parse::kText, Unit::kNone},
    {Node::kVendor, Dir::kCard, "device/vendor", Parse::kText, Unit::kNone},
    {Node::kConnectorStatus, Dir::kConnectors, "status", Parse::kDisplay, Unit::kNone},
    {Node::kStatusFile, Dir::kStatusFile, "status", Parse::kUtilisation, Unit::kPercent},
    {Node::kDebugDump, Dir::kDebugDump, "debug_dump", Parse::kMemory, Unit::kBytes},
};

constexpr bool nodes_in_order() {
  for (size_t i = 0; i < std::size(kDriverNodes); ++i) {
    if (kDriverNodes[i].node != static_cast<Node>(i)) return false;
  }
  return true;
}
static_assert(nodes_in_order(), "row i is node i");

constexpr const DriverNode& driver_node(Node node) {
  return kDriverNodes[static_cast<size_t>(node)];
}

// The node's name relative to its directory.
constexpr const char* node_name(Node node) {
  return driver_node(node).name;
}

// The node's file name, without the directories before it: "aer_dev_fatal"
// for "device/aer_dev_fatal".
constexpr const char* file_name(Node node) {
  const char* name = node_name(node);
  const char* file = name;
  for (const char* at = name; *at != '\0'; ++at) {
    if (*at == '/') file = at + 1;
  }
  return file;
}

}  // namespace qvn

#endif  // QVN_SRC_DRIVER_NODES_H_
