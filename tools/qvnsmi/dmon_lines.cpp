#include "dmon_lines.h"

#include "field_display.h"
#include "reason_texts.h"
#include "text_format.h"

namespace qvnsmi {
namespace {

using qvntools::FieldSpec;
using qvntools::FieldValue;
using qvntools::GpuReading;
using qvntools::Reason;

// The device monitor's columns: heading, unit, field.
struct DmonColumn {
  const char* heading;
  const char* unit;
  const char* field;
};
constexpr DmonColumn kDmonColumns[] = {
    {"pwr", "W", "power.draw"},           {"gtemp", "C", "temperature.gpu"},
    {"mtemp", "C", "temperature.memory"}, {"fan", "RPM", "fan.speed"},
    {"gclk", "MHz", "clocks.gr"},         {"mclk", "MHz", "clocks.mem"},
    {"util", "%", "utilization.gpu"},     {"mem", "MiB", "memory.used"},
};

}  // namespace

std::string dmon_header() {
  std::string names = "# gpu", units = "# Idx";
  for (const DmonColumn& column : kDmonColumns) {
    names += format(" %6s", column.heading);
    units += format(" %6s", column.unit);
  }
  return names + "\n" + units + "\n";
}

std::string dmon_lines(const MachineReading& machine) {
  std::string out;
  for (const GpuReading& gpu : machine.gpus) {
    out += format("%5u", gpu.index);
    for (const DmonColumn& column : kDmonColumns) {
      const FieldSpec& spec = field(column.field);
      const FieldValue value = qvntools::value_of(gpu, spec);
      const std::string text =
          value.reason == Reason::kNone ? display_number(spec, value.number) : "-";
      out += format(" %6s", text.c_str());
    }
    out += "\n";
  }
  // A GPU that did not answer in time shows "-" throughout; a comment line,
  // which readers of the columns skip like the header, says why.
  for (const GpuReading& gpu : machine.gpus) {
    if (!gpu.timed_out) continue;
    out += format("# %3u %s %s\n", gpu.index, reason_marker(Reason::kTimeout),
                  reason_note(Reason::kTimeout));
  }
  return out;
}

}  // namespace qvnsmi
