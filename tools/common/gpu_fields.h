// The fields that the tools show, described once: the name scripts type,
// the unit and conversion shown to people, the group of the full report, and
// the metric that carries the value in base units. The summary, the full
// report, CSV, JSON and the exporter all read this table.
#ifndef QVN_TOOLS_GPU_FIELDS_H_
#define QVN_TOOLS_GPU_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvnml.h"

namespace qvntools {

// Texts that no field value carries: they come from the single readings.
enum class TextSource {
  kNone,
  kIndex,
  kName,
  kBusId,
  kUuid,
  kSerial,
  kVbios,
  kFwVersion,
  kDriverVersion,
  kMinorNumber,  // a number: the DRM minor of /dev/dri/cardN
  kPrimaryId,
  kPrimaryCoreId,
  kAsicType,
  kMmbarType,  // the memory-mapped BAR type text
  kPciDomain,  // numbers of the PCI location
  kPciBus,
  kPciDevice,
  kPciFunction,
  kPciBdfid,
  kPciDeviceId,  // the PCI device id
  kTimestamp,    // the time of the reading: a text in local time
  kFanPercent,   // a number: the fan speed in percent of fan.max, derived
  kStatistic     // a word of the driver's GPU statistics (FieldSpec::word)
};

// How a metric family counts: a value that may go up and down, or a
// counter that only grows.
enum class MetricType { kGauge, kCounter };

// The metric that carries a field in base units. An empty family: the
// field is not exported (texts go into the info metric as labels).
struct MetricSpec {
  const char* family;  // "qvngpu_clock_hertz"
  const char* help;    // HELP text of the family
  MetricType type;
  const char* label_name;  // a label that tells the family's series apart, or nullptr
  const char* label_value;
  double to_base;  // base units per driver unit (mV to V: 0.001)
};

struct FieldSpec {
  const char* name;         // "clocks.gr": the name in --query-gpu and JSON
  const char* description;  // for --help-query-gpu and the man page
  const char* group;        // section of the full report
  const char* label;        // label in the full report
  TextSource text;          // a text field, or kNone
  qvnml_field_t field;      // a number field (when text is kNone)
  const char* unit;         // display unit ("MHz"), "" for none
  int64_t divisor;          // driver units per display unit (Hz per MHz)
  int decimals;             // decimal places shown
  MetricSpec metric;
  int word;  // kStatistic: the word of qvnml_gpu_stats_t, else -1
};

// Every field, in the order of the full report: its groups follow one
// another. JSON nests the names by their dots; a name that extends
// another's at a dot ("fan.speed.percent") is put beside it, its last dot
// a '_' ("fan.speed_percent").
const std::vector<FieldSpec>& fields();
}  // namespace qvntools

#endif  // QVN_TOOLS_GPU_FIELDS_H_
