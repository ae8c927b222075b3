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

// The device monitor's columns: group letter (-s), heading, unit, field;
// in the order of kDmonGroups.
struct DmonColumn {
  char group;
  const char* heading;
  const char* unit;
  const char* field;
};
constexpr DmonColumn kDmonColumns[] = {
    {'p', "pwr", "W", "power.draw"},
    {'p', "gtemp", "C", "temperature.gpu"},
    {'p', "mtemp", "C", "temperature.memory"},
    {'f', "fan", "RPM", "fan.speed"},
    {'c', "gclk", "MHz", "clocks.gr"},
    {'c', "mclk", "MHz", "clocks.mem"},
    {'u', "util", "%", "utilization.gpu"},
    {'m', "mem", "MiB", "memory.used"},
    {'e', "corr", "errs", "pcie.errors.correctable"},
    {'e', "nonftl", "errs", "pcie.errors.nonfatal"},
    {'e', "fatal", "errs", "pcie.errors.fatal"},
};

bool shown(const DmonLayout& layout, const DmonColumn& column) {
  return layout.groups.find(column.group) != std::string::npos;
}

// The date and time before a line: each a blank and eight characters.
std::string time_prefix(const DmonLayout& layout, int64_t ms) {
  const std::string local = qvntools::local_time_text(ms);  // "YYYY/MM/DD HH:MM:SS.mmm"
  std::string out;
  if (layout.date) out += " " + local.substr(0, 4) + local.substr(5, 2) + local.substr(8, 2);
  if (layout.time) out += " " + local.substr(11, 8);
  return out;
}

}  // namespace

// "# gpu" above "%5u": with the time before it, "#" and each prefix, then
// " gpu" above "%4u".
std::string dmon_header(const DmonLayout& layout) {
  std::string names = "#", units = "#";
  if (layout.date) names += " Date    ", units += " YYYYMMDD";
  if (layout.time) names += " Time    ", units += " HH:MM:SS";
  names += " gpu", units += " Idx";
  for (const DmonColumn& column : kDmonColumns) {
    if (!shown(layout, column)) continue;
    names += format(" %6s", column.heading);
    units += format(" %6s", column.unit);
  }
  return names + "\n" + units + "\n";
}

std::string dmon_lines(const MachineReading& machine, const DmonLayout& layout) {
  std::string out;
  for (const GpuReading& gpu : machine.gpus) {
    out += " " + time_prefix(layout, gpu.read_at_ms) + format("%4u", gpu.index);
    for (const DmonColumn& column : kDmonColumns) {
      if (!shown(layout, column)) continue;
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
