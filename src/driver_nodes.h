// The driver's nodes, each named once: where it lies, its name there, how
// its text is read and the unit of what it holds. The single readings, the
// start-up steps, the setters and the field values all take their nodes from
// this table, so that a node the library starts to use is one row here.
#ifndef QVN_SRC_DRIVER_NODES_H_
#define QVN_SRC_DRIVER_NODES_H_

#include <stddef.h>
#include <stdint.h>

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

struct DriverNode {
  Dir dir{};
  const char* name = nullptr;  // relative to the directory
  Parse parse{};
  Unit unit{};
  const char* key = nullptr;  // the AER total's line
};

// The rows of the common shapes: a number or a text of the hwmon path, a
// text of the card path.
constexpr DriverNode hwmon_number(const char* name, Unit unit) {
  return {Dir::kHwmon, name, Parse::kNumber, unit};
}
constexpr DriverNode hwmon_text(const char* name) {
  return {Dir::kHwmon, name, Parse::kText, Unit::kNone};
}
constexpr DriverNode card_text(const char* name) {
  return {Dir::kCard, name, Parse::kText, Unit::kNone};
}

// The nodes, one row each. A reader names a node by its row; the fields of
// one node name the same row, the same object in every unit.
namespace nodes {

inline constexpr DriverNode kTempInput = hwmon_number("temp1_input", Unit::kCelsius);
inline constexpr DriverNode kTempHighest = hwmon_number("temp1_highest", Unit::kCelsius);
inline constexpr DriverNode kTempMin = hwmon_number("temp1_min", Unit::kCelsius);
inline constexpr DriverNode kTempMax = hwmon_number("temp1_max", Unit::kCelsius);
inline constexpr DriverNode kTempCrit = hwmon_number("temp1_crit", Unit::kCelsius);
inline constexpr DriverNode kTempCtrlMode = hwmon_number("temp1_ctrl_mode", Unit::kNone);
inline constexpr DriverNode kGddrTemp = hwmon_number("qvn_gddr_temp", Unit::kCelsius);
inline constexpr DriverNode kVoltage = hwmon_number("in0_input", Unit::kMillivolt);
inline constexpr DriverNode kCurrent = hwmon_number("curr1_input", Unit::kAmpere);
inline constexpr DriverNode kPowerAverage = hwmon_number("power1_average", Unit::kWatt);
inline constexpr DriverNode kPowerCap = hwmon_number("power1_cap", Unit::kWatt);
inline constexpr DriverNode kFanSpeed = hwmon_number("fan1_input", Unit::kRpm);
inline constexpr DriverNode kFanMin = hwmon_number("fan1_min", Unit::kRpm);
inline constexpr DriverNode kFanMax = hwmon_number("fan1_max", Unit::kRpm);
inline constexpr DriverNode kFanPwm = hwmon_number("pwm1", Unit::kRpm);
inline constexpr DriverNode kFanPwmMin = hwmon_number("pwm1_min", Unit::kRpm);
inline constexpr DriverNode kFanPwmMax = hwmon_number("pwm1_max", Unit::kRpm);
inline constexpr DriverNode kClockGddrPhys = hwmon_number("qvn_gddr_phys_freq_mhz", Unit::kHertz);
inline constexpr DriverNode kClockGfx = hwmon_number("qvn_gfx_freq_mhz", Unit::kHertz);
inline constexpr DriverNode kClockAcpu = hwmon_number("qvn_acpu_freq_mhz", Unit::kHertz);
inline constexpr DriverNode kClockCmcu = hwmon_number("qvn_cmcu_freq_mhz", Unit::kHertz);
inline constexpr DriverNode kClockNdf = hwmon_number("qvn_ndf_freq_mhz", Unit::kHertz);
inline constexpr DriverNode kLinkSpeedCurrent = {Dir::kCard, "device/current_link_speed",
                                                 Parse::kLinkSpeed, Unit::kGtPerS};
inline constexpr DriverNode kLinkSpeedMax = {Dir::kCard, "device/max_link_speed", Parse::kLinkSpeed,
                                             Unit::kGtPerS};
inline constexpr DriverNode kLinkWidthCurrent = {Dir::kCard, "device/current_link_width",
                                                 Parse::kNumber, Unit::kLanes};
inline constexpr DriverNode kLinkWidthMax = {Dir::kCard, "device/max_link_width", Parse::kNumber,
                                             Unit::kLanes};
inline constexpr DriverNode kAerCorrectable = {Dir::kCard, "device/aer_dev_correctable",
                                               Parse::kAerTotal, Unit::kCount, "TOTAL_ERR_COR"};
inline constexpr DriverNode kAerFatal = {Dir::kCard, "device/aer_dev_fatal", Parse::kAerTotal,
                                         Unit::kCount, "TOTAL_ERR_FATAL"};
inline constexpr DriverNode kAerNonfatal = {Dir::kCard, "device/aer_dev_nonfatal", Parse::kAerTotal,
                                            Unit::kCount, "TOTAL_ERR_NONFATAL"};
inline constexpr DriverNode kPcieEvent = hwmon_number("qvn_pcie_event", Unit::kNone);
inline constexpr DriverNode kPcieMmbarType = hwmon_text("qvn_pcie_mmbar_type");
inline constexpr DriverNode kGpuCore = {Dir::kHwmon, "qvn_gpu_core", Parse::kCoreCode,
                                        Unit::kCount};
inline constexpr DriverNode kGddrCount = hwmon_number("qvn_gddr_count", Unit::kCount);
inline constexpr DriverNode kVbios = hwmon_text("qvn_vbios");
inline constexpr DriverNode kChipId = hwmon_text("qvn_chip_id");
inline constexpr DriverNode kFwVer = hwmon_text("qvn_fw_ver");
inline constexpr DriverNode kPrimaryId = hwmon_text("qvn_gpu_primary_id");
inline constexpr DriverNode kPrimaryCoreId = hwmon_text("qvn_gpu_primary_core_id");
inline constexpr DriverNode kAsciType = hwmon_text("qvn_asci_type");
inline constexpr DriverNode kProductName = card_text("qvn_product_name");
inline constexpr DriverNode kDbdf = card_text("qvn_dbdf");
inline constexpr DriverNode kVendor = card_text("device/vendor");
inline constexpr DriverNode kConnectorStatus = {Dir::kConnectors, "status", Parse::kDisplay,
                                                Unit::kNone};
inline constexpr DriverNode kStatusFile = {Dir::kStatusFile, "status", Parse::kUtilisation,
                                           Unit::kPercent};
inline constexpr DriverNode kDebugDump = {Dir::kDebugDump, "debug_dump", Parse::kMemory,
                                          Unit::kBytes};

}  // namespace nodes

// The node's file name, without the directories before it: "aer_dev_fatal"
// for "device/aer_dev_fatal".
constexpr const char* file_name(const DriverNode& node) {
  const char* file = node.name;
  for (const char* at = node.name; *at != '\0'; ++at) {
    if (*at == '/') file = at + 1;
  }
  return file;
}

}  // namespace qvn

#endif  // QVN_SRC_DRIVER_NODES_H_
