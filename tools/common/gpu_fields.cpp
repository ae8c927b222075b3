/*
 * Builds the one table that describes every field a GPU can be asked for: its name, description,
 * group and label, where its value comes from, how it is scaled for reading and which metric it
 * feeds. Small constexpr helpers turn short rows into full specs, so a row states only what sets
 * it apart. Two constant arrays hold the fixed rows, and the rows for the statistics words are
 * generated between them. The first call of fields() joins the three parts in report order, and
 * every later call returns that same table, which nothing changes afterwards.
 */
#include "gpu_fields.h"

#include <deque>
#include <iterator>

namespace qvntools {
namespace {

// Stands in each row that feeds no metric: the text fields, the statistics words and the fan
// percentage. The empty family is what tells it from the specs that gauge() and counter() make
// here, which all name one. The factor stays 1.0 rather than 0, so it is neutral.
constexpr MetricSpec kNoMetric = {"", "", MetricType::kGauge, nullptr, nullptr, 1.0};

// A metric whose value may go down as well as up. Without a label the family has a single series,
// and both label pointers stay null; with one, several rows share a family and differ in
// label_value. to_base takes the library's raw value to the metric's base unit, independently of
// the divisor used for display: a voltage of 850 mV times 0.001 gives 0.85 volts.
constexpr MetricSpec gauge(const char* family, const char* help, const char* label_name = nullptr,
                           const char* label_value = nullptr, double to_base = 1.0) {
  return {family, help, MetricType::kGauge, label_name, label_value, to_base};
}

// A metric that only grows until the next boot, as the PCIe error totals do. Unlike gauge() it has
// no defaults, so a label must be given, and it offers no scaling: a count is already in its base
// unit.
constexpr MetricSpec counter(const char* family, const char* help, const char* label_name,
                             const char* label_value) {
  return {family, help, MetricType::kCounter, label_name, label_value, 1.0};
}

// A row whose value is found through its TextSource and not through a library field. Every row of
// the table has exactly one of the two: a source other than kNone, or a field other than
// QVNML_FI_COUNT.
constexpr FieldSpec text_field(const char* name, const char* description, const char* group,
                               const char* label, TextSource text) {
  // QVNML_FI_COUNT fills the place of a field here and must not be read as one. Divisor 1 and no
  // decimals leave a value unscaled, and word -1 means that the row is no statistics word;
  // statistic_fields() overwrites it for those that are.
  return {name, description, group, label, text, QVNML_FI_COUNT, "", 1, 0, kNoMetric, -1};
}

// A row read from a numeric library field. The raw value is divided by divisor to reach the
// display unit and shown with the given decimals. A PCIe speed has divisor 10 and one decimal, so
// a raw 160 stands for 16.0 GT/s; its metric starts from the raw value again, and 160 times 1e8 is
// 1.6e10 transfers per second. Change a divisor and the metric's factor stays right, but a field
// whose raw unit changes needs both adjusted.
constexpr FieldSpec number(const char* name, const char* description, const char* group,
                           const char* label, qvnml_field_t field, const char* unit,
                           int64_t divisor, MetricSpec metric, int decimals = 0) {
  // The braces fill the spec by position, so this order must follow the struct's. It differs from
  // the parameters' order: decimals comes last there only because it has a default, yet stands
  // before the metric here.
  return {name,    description, group,  label, TextSource::kNone, field, unit,
          divisor, decimals,    metric, -1};
}

// Help texts used by several rows are constants because a metric family has one help text, however
// many label values it has. Rows that name the same family must therefore pass the same constant,
// and the text has to hold for each of them.
constexpr char kTemperatureHelp[] = "Temperature of a sensor of the GPU, in degrees Celsius.";
constexpr char kThresholdHelp[] = "Temperature threshold of the GPU, in degrees Celsius.";
constexpr char kClockHelp[] = "Clock frequency of a clock domain of the GPU, in hertz.";
constexpr char kLinkGenHelp[] = "PCIe link generation, current or the most the link supports.";
constexpr char kLinkWidthHelp[] =
    "PCIe link width in lanes, current or the most the link supports.";
constexpr char kLinkSpeedHelp[] =
    "PCIe link speed in transfers per second, current or the most the link supports.";
constexpr char kAerHelp[] = "PCIe advanced error reporting: errors of a class since boot.";
// The metric is a share from 0 to 1 while the field is a percentage, so the rows with this text
// pass a factor of 0.01: a raw 37 is shown as 37 % and exported as 0.37.
constexpr char kUtilHelp[] =
    "Busy share of an engine of the GPU, from 0 to 1 (the driver reports it for the GPU of "
    "minor number 0 only).";
constexpr char kMib[] = "MiB";
// The library's memory values are in bytes: 8589934592 divided by this is shown as 8192 MiB. The
// metrics keep the bytes, with gauge()'s default factor of 1.
constexpr int64_t kBytesPerMib = 1024 * 1024;
// Clocks are raw in hertz: 1500000000 is shown as 1500 MHz, while the metric takes the hertz
// unchanged.
constexpr int64_t kHzPerMhz = 1000000;

// The fields before the driver's GPU statistics, in report order.
const FieldSpec kLeadingFields[] = {
    // The time of the reading, not of the GPU: no group of the full report.
    text_field("timestamp", "Time of the reading, local: YYYY/MM/DD HH:MM:SS.mmm", "", "",
               TextSource::kTimestamp),
    text_field("index", "Index of the GPU, 0 to count - 1, in card-number order", "Identity",
               "Index", TextSource::kIndex),
    text_field("name", "Product name of the GPU", "Identity", "Product Name", TextSource::kName),
    text_field("uuid", "Unique identifier of the GPU (its chip id)", "Identity", "UUID",
               TextSource::kUuid),
    text_field("serial", "Serial number of the GPU (its chip id)", "Identity", "Serial Number",
               TextSource::kSerial),
    number("cores", "Number of GPU cores", "Identity", "GPU Cores", QVNML_FI_GPU_CORES, "", 1,
           gauge("qvngpu_cores", "Number of cores of the GPU.")),
    text_field("minor_number", "DRM minor number of the GPU: N of /dev/dri/cardN", "Identity",
               "Minor Number", TextSource::kMinorNumber),
    text_field("primary_id", "Primary id of the GPU", "Identity", "Primary Id",
               TextSource::kPrimaryId),
    text_field("primary_core_id", "Primary core id of the GPU", "Identity", "Primary Core Id",
               TextSource::kPrimaryCoreId),
    text_field("asic_type", "ASIC type of the GPU", "Identity", "ASIC Type", TextSource::kAsicType),
    number("display.active", "1 when a display is attached, else 0", "Identity", "Display Active",
           QVNML_FI_DISPLAY_CONNECTED, "", 1,
           gauge("qvngpu_display_active", "1 when a display is attached to the GPU, else 0.")),
    text_field("pci.bus_id", "PCI bus id, domain:bus:device.function in hexadecimal", "PCI",
               "Bus Id", TextSource::kBusId),
    text_field("pci.domain", "PCI domain", "PCI", "Domain", TextSource::kPciDomain),
    text_field("pci.bus", "PCI bus number", "PCI", "Bus", TextSource::kPciBus),
    text_field("pci.device", "PCI device number", "PCI", "Device", TextSource::kPciDevice),
    text_field("pci.function", "PCI function number", "PCI", "Function", TextSource::kPciFunction),
    text_field("pci.bdfid", "Combined PCI id: domain << 32 | bus << 8 | device << 3 | function",
               "PCI", "BDF Id", TextSource::kPciBdfid),
    text_field("pci.device_id", "PCI device id", "PCI", "Device Id", TextSource::kPciDeviceId),
    text_field("pci.mmbar_type", "Type of the memory-mapped BAR", "PCI", "MMBAR Type",
               TextSource::kMmbarType),
    number("pcie.link.gen.current", "Current PCIe link generation", "PCIe Link",
           "Generation Current", QVNML_FI_PCIE_GEN_CURRENT, "", 1,
           gauge("qvngpu_pcie_link_generation", kLinkGenHelp, "link", "current")),
    number("pcie.link.gen.max", "Highest PCIe link generation of the link", "PCIe Link",
           "Generation Max", QVNML_FI_PCIE_GEN_MAX, "", 1,
           gauge("qvngpu_pcie_link_generation", kLinkGenHelp, "link", "max")),
    number("pcie.link.width.current", "Current PCIe link width in lanes", "PCIe Link",
           "Width Current", QVNML_FI_PCIE_WIDTH_CURRENT, "", 1,
           gauge("qvngpu_pcie_link_width", kLinkWidthHelp, "link", "current")),
    number("pcie.link.width.max", "Widest PCIe link width in lanes", "PCIe Link", "Width Max",
           QVNML_FI_PCIE_WIDTH_MAX, "", 1,
           gauge("qvngpu_pcie_link_width", kLinkWidthHelp, "link", "max")),
    number("pcie.link.speed.current", "Current PCIe link speed", "PCIe Link", "Speed Current",
           QVNML_FI_PCIE_SPEED_CURRENT, "GT/s", 10,
           gauge("qvngpu_pcie_link_speed_transfers_per_second", kLinkSpeedHelp, "link", "current",
                 1e8),
           1),
    number("pcie.link.speed.max", "Fastest PCIe link speed of the link", "PCIe Link", "Speed Max",
           QVNML_FI_PCIE_SPEED_MAX, "GT/s", 10,
           gauge("qvngpu_pcie_link_speed_transfers_per_second", kLinkSpeedHelp, "link", "max", 1e8),
           1),
    number("pcie.errors.correctable", "Correctable PCIe errors since boot (AER total)",
           "PCIe Errors", "Correctable", QVNML_FI_PCIE_AER_CORRECTABLE, "", 1,
           counter("qvngpu_pcie_aer_errors_total", kAerHelp, "class", "correctable")),
    number("pcie.errors.fatal", "Fatal PCIe errors since boot (AER total)", "PCIe Errors", "Fatal",
           QVNML_FI_PCIE_AER_FATAL, "", 1,
           counter("qvngpu_pcie_aer_errors_total", kAerHelp, "class", "fatal")),
    number("pcie.errors.nonfatal", "Non-fatal PCIe errors since boot (AER total)", "PCIe Errors",
           "Non-fatal", QVNML_FI_PCIE_AER_NONFATAL, "", 1,
           counter("qvngpu_pcie_aer_errors_total", kAerHelp, "class", "nonfatal")),
    number("pcie.event", "PCIe event word of the driver (bit flags)", "PCIe Errors", "Event Word",
           QVNML_FI_PCIE_EVENT, "", 1,
           gauge("qvngpu_pcie_event", "PCIe event word of the driver, bit flags.")),
    number("clocks.gr", "Graphics clock", "Clocks", "Graphics", QVNML_FI_CLOCK_GFX, "MHz",
           kHzPerMhz, gauge("qvngpu_clock_hertz", kClockHelp, "clock", "gfx")),
    number("clocks.mem", "Memory (GDDR) clock", "Clocks", "Memory", QVNML_FI_CLOCK_GDDR_PHYS, "MHz",
           kHzPerMhz, gauge("qvngpu_clock_hertz", kClockHelp, "clock", "memory")),
    number("clocks.acpu", "ACPU clock", "Clocks", "ACPU", QVNML_FI_CLOCK_ACPU, "MHz", kHzPerMhz,
           gauge("qvngpu_clock_hertz", kClockHelp, "clock", "acpu")),
    number("clocks.cmcu", "CMCU clock", "Clocks", "CMCU", QVNML_FI_CLOCK_CMCU, "MHz", kHzPerMhz,
           gauge("qvngpu_clock_hertz", kClockHelp, "clock", "cmcu")),
    number("clocks.ndf", "NDF clock", "Clocks", "NDF", QVNML_FI_CLOCK_NDF, "MHz", kHzPerMhz,
           gauge("qvngpu_clock_hertz", kClockHelp, "clock", "ndf")),
    number("temperature.gpu", "Core temperature of the GPU", "Temperature", "GPU Current Temp",
           QVNML_FI_TEMP_INPUT, "C", 1,
           gauge("qvngpu_temperature_celsius", kTemperatureHelp, "sensor", "gpu")),
    number("temperature.memory", "Temperature of the GPU's memory (GDDR)", "Temperature",
           "Memory Current Temp", QVNML_FI_TEMP_GDDR, "C", 1,
           gauge("qvngpu_temperature_celsius", kTemperatureHelp, "sensor", "memory")),
    number("temperature.highest", "Highest core temperature the driver recorded", "Temperature",
           "GPU Highest Temp", QVNML_FI_TEMP_HIGHEST, "C", 1,
           gauge("qvngpu_temperature_highest_celsius",
                 "Highest core temperature the driver recorded, in degrees Celsius.")),
    number("temperature.min", "Lower temperature threshold", "Temperature", "Lower Threshold",
           QVNML_FI_TEMP_MIN, "C", 1,
           gauge("qvngpu_temperature_threshold_celsius", kThresholdHelp, "threshold", "min")),
    number("temperature.max", "Upper temperature threshold", "Temperature", "Upper Threshold",
           QVNML_FI_TEMP_MAX, "C", 1,
           gauge("qvngpu_temperature_threshold_celsius", kThresholdHelp, "threshold", "max")),
    number("temperature.crit", "Critical temperature threshold", "Temperature",
           "Critical Threshold", QVNML_FI_TEMP_CRIT, "C", 1,
           gauge("qvngpu_temperature_threshold_celsius", kThresholdHelp, "threshold", "crit")),
    number("temperature.control_mode", "Temperature control mode (1 on, 0 off)", "Temperature",
           "Control Mode", QVNML_FI_TEMP_CTRL_MODE, "", 1,
           gauge("qvngpu_temperature_control_mode", "Temperature control mode: 1 on, 0 off.")),
    number("power.draw", "Average power draw", "Power", "Power Draw", QVNML_FI_POWER_AVERAGE, "W",
           1, gauge("qvngpu_power_watts", "Average power draw of the GPU, in watts.")),
    number("power.limit", "Power cap", "Power", "Power Limit", QVNML_FI_POWER_CAP, "W", 1,
           gauge("qvngpu_power_limit_watts", "Power cap of the GPU, in watts.")),
    number("power.max_limit", "Highest power cap that the GPU takes", "Power", "Max Power Limit",
           QVNML_FI_POWER_CAP_MAX, "W", 1,
           gauge("qvngpu_power_cap_max_watts", "Highest power cap that the GPU takes, in watts.")),
    number("voltage", "Core voltage", "Power", "Core Voltage", QVNML_FI_VOLTAGE, "mV", 1,
           gauge("qvngpu_voltage_volts", "Core voltage of the GPU, in volts.", nullptr, nullptr,
                 0.001)),
    number("current", "Current drawn", "Power", "Current", QVNML_FI_CURRENT, "A", 1,
           gauge("qvngpu_current_amperes", "Current drawn by the GPU, in amperes.")),
    number("fan.speed", "Fan speed", "Fan", "Speed", QVNML_FI_FAN_SPEED, "RPM", 1,
           gauge("qvngpu_fan_speed_rpm", "Fan speed, in revolutions per minute.")),
    {"fan.speed.percent", "Fan speed in percent of the highest (fan.max)", "Fan", "Speed Percent",
     TextSource::kFanPercent, QVNML_FI_COUNT, "%", 1, 0, kNoMetric, -1},
    number("fan.min", "Lowest fan speed", "Fan", "Speed Min", QVNML_FI_FAN_MIN, "RPM", 1,
           gauge("qvngpu_fan_speed_min_rpm", "Lowest fan speed, in revolutions per minute.")),
    number("fan.max", "Highest fan speed", "Fan", "Speed Max", QVNML_FI_FAN_MAX, "RPM", 1,
           gauge("qvngpu_fan_speed_max_rpm", "Highest fan speed, in revolutions per minute.")),
    number("fan.pwm", "Fan speed that the driver holds (its PWM setting)", "Fan", "PWM",
           QVNML_FI_FAN_PWM, "RPM", 1,
           gauge("qvngpu_fan_pwm_rpm",
                 "Fan speed that the driver holds (its PWM setting), in revolutions per minute.")),
    number("fan.pwm_min", "Lowest PWM setting", "Fan", "PWM Min", QVNML_FI_FAN_PWM_MIN, "RPM", 1,
           gauge("qvngpu_fan_pwm_min_rpm",
                 "Lowest PWM setting of the fan, in revolutions per minute.")),
    number("fan.pwm_max", "Highest PWM setting", "Fan", "PWM Max", QVNML_FI_FAN_PWM_MAX, "RPM", 1,
           gauge("qvngpu_fan_pwm_max_rpm",
                 "Highest PWM setting of the fan, in revolutions per minute.")),
    number("memory.total", "Total GPU memory (local pool, root only)", "Memory", "Total",
           QVNML_FI_MEM_FB_TOTAL, kMib, kBytesPerMib,
           gauge("qvngpu_memory_total_bytes", "Total GPU-local memory, in bytes.")),
    number("memory.used", "Used GPU memory (local pool, root only)", "Memory", "Used",
           QVNML_FI_MEM_FB_USED, kMib, kBytesPerMib,
           gauge("qvngpu_memory_used_bytes", "Used GPU-local memory, in bytes.")),
    number("memory.free", "Free GPU memory (local pool, root only)", "Memory", "Free",
           QVNML_FI_MEM_FB_FREE, kMib, kBytesPerMib,
           gauge("qvngpu_memory_free_bytes", "Free GPU-local memory, in bytes.")),
    number("memory.system.total", "Total of the driver's system memory pool (root only)", "Memory",
           "System Total", QVNML_FI_MEM_SYS_TOTAL, kMib, kBytesPerMib,
           gauge("qvngpu_system_memory_total_bytes",
                 "Total of the driver's system memory pool, in bytes.")),
    number("memory.system.used", "Used part of the driver's system memory pool (root only)",
           "Memory", "System Used", QVNML_FI_MEM_SYS_USED, kMib, kBytesPerMib,
           gauge("qvngpu_system_memory_used_bytes",
                 "Used part of the driver's system memory pool, in bytes.")),
    number("memory.system.free", "Free part of the driver's system memory pool (root only)",
           "Memory", "System Free", QVNML_FI_MEM_SYS_FREE, kMib, kBytesPerMib,
           gauge("qvngpu_system_memory_free_bytes",
                 "Free part of the driver's system memory pool, in bytes.")),
    number("memory.gddr_count", "Number of GDDR memory devices", "Memory", "GDDR Devices",
           QVNML_FI_GDDR_COUNT, "", 1,
           gauge("qvngpu_gddr_devices", "Number of GDDR memory devices of the GPU.")),
    number("utilization.gpu", "GPU utilisation (root only; GPU of minor 0 only)", "Utilization",
           "GPU", QVNML_FI_UTIL_GPU, "%", 1,
           gauge("qvngpu_utilization_ratio", kUtilHelp, "engine", "gpu", 0.01)),
    number("utilization.tdm", "TDM engine utilisation (root only; GPU of minor 0 only)",
           "Utilization", "TDM", QVNML_FI_UTIL_TDM, "%", 1,
           gauge("qvngpu_utilization_ratio", kUtilHelp, "engine", "tdm", 0.01)),
    number("utilization.geom", "GEOM engine utilisation (root only; GPU of minor 0 only)",
           "Utilization", "GEOM", QVNML_FI_UTIL_GEOM, "%", 1,
           gauge("qvngpu_utilization_ratio", kUtilHelp, "engine", "geom", 0.01)),
    number("utilization.3d", "3D engine utilisation (root only; GPU of minor 0 only)",
           "Utilization", "3D", QVNML_FI_UTIL_3D, "%", 1,
           gauge("qvngpu_utilization_ratio", kUtilHelp, "engine", "3d", 0.01)),
    number("utilization.cdm", "CDM engine utilisation (root only; GPU of minor 0 only)",
           "Utilization", "CDM", QVNML_FI_UTIL_CDM, "%", 1,
           gauge("qvngpu_utilization_ratio", kUtilHelp, "engine", "cdm", 0.01)),
};

// The fields after them.
const FieldSpec kTrailingFields[] = {
    text_field("vbios_version", "Version of the GPU's video BIOS", "Versions", "VBIOS Version",
               TextSource::kVbios),
    text_field("fw_version", "Version of the GPU's firmware", "Versions", "Firmware Version",
               TextSource::kFwVersion),
    text_field("driver_version", "Version of the kernel driver (root only)", "Versions",
               "Driver Version", TextSource::kDriverVersion),
};

// The driver's GPU statistics: five words, then four runs of nine.
std::vector<FieldSpec> statistic_fields() {
  // The position of a run in this array decides which words it names, so the order is that of the
  // driver's words and not a matter of taste. kRunLabels must keep the same order and length, and
  // the loops below count to 4 by hand.
  static const char* const kRuns[] = {"active", "blocked", "idle", "cumulative"};
  static const char* const kRunLabels[] = {"Active", "Blocked", "Idle", "Cumulative"};
  // The generated names and labels live as long as the table.
  static std::deque<std::string> texts;
  // Stores a generated text and returns a pointer that stays good. A deque never moves its
  // elements when it grows at the end; in a vector, growth would move the strings, and pointers
  // into short ones, which are held inside the string object, would dangle.
  auto keep = [](std::string text) { return texts.emplace_back(std::move(text)).c_str(); };
  std::vector<FieldSpec> out;
  // Appends one row for the given word. The spec keeps the pointers it is handed, so each must be
  // a literal or come from keep(); the c_str() of a temporary would be gone by the end of the
  // statement.
  auto add = [&](const char* name, const char* description, const char* label, int word) {
    FieldSpec spec = text_field(name, description, "GPU Statistics", label, TextSource::kStatistic);
    spec.word = word;
    out.push_back(spec);
  };
  add("statistics.valid", "Validity word of the driver's GPU statistics (GPU of minor 0 only)",
      "Valid", 0);
  // Words 1 to 4, one per run for the GPU as a whole. Run 1 gives statistics.gpu.blocked, labelled
  // "GPU Blocked", at word 2.
  for (int run = 0; run < 4; ++run) {
    add(keep(std::string("statistics.gpu.") + kRuns[run]),
        keep(std::string("GPU statistics counter, ") + kRuns[run] + " (GPU of minor 0 only)"),
        keep(std::string("GPU ") + kRunLabels[run]), 1 + run);
  }
  // Words 5 to 40. The run is the outer loop because the nine DMOS counters of a run lie together,
  // so the rows come out in word order.
  for (int run = 0; run < 4; ++run) {
    for (int dmos = 0; dmos < 9; ++dmos) {
      const std::string n = std::to_string(dmos);
      // The 5 skips the validity word and the four GPU words. For run 2 and DMOS 3 the word is 5 +
      // 2 * 9 + 3 = 26, named statistics.dmos3.idle; the last, run 3 and DMOS 8, is 40.
      add(keep("statistics.dmos" + n + "." + kRuns[run]),
          keep("DMOS " + n + " statistics counter, " + kRuns[run] + " (GPU of minor 0 only)"),
          keep("DMOS " + n + " " + kRunLabels[run]), 5 + run * 9 + dmos);
    }
  }
  return out;
}

// Joins the parts in the order in which they are reported. Rows of a group stand next to each
// other throughout, so a new row belongs beside its group's others.
std::vector<FieldSpec> build_fields() {
  std::vector<FieldSpec> all(std::begin(kLeadingFields), std::end(kLeadingFields));
  // The specs are copied out of a temporary vector, which is gone after the loop. Their generated
  // texts are not: they live in the static deque.
  for (const FieldSpec& spec : statistic_fields()) all.push_back(spec);
  all.insert(all.end(), std::begin(kTrailingFields), std::end(kTrailingFields));
  return all;
}

}  // namespace

// The table itself, by reference, so callers need not copy it. The language runs the
// initialisation once even when several threads make the first call together. The deque of texts
// is complete before the table is, and is therefore destroyed after it at exit.
const std::vector<FieldSpec>& fields() {
  // Built on first use, so that other static objects may read it.
  static const std::vector<FieldSpec> all = build_fields();
  return all;
}

}  // namespace qvntools
