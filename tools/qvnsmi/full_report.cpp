#include "full_report.h"

#include "field_display.h"
#include "process_command.h"
#include "reason_texts.h"
#include "text_format.h"
#include "tool_version.h"

namespace qvnsmi {
namespace {

using qvntools::FieldSpec;
using qvntools::FieldValue;
using qvntools::GpuReading;
using qvntools::Reason;

// The report's lines: a label in its column, then the value.
std::string line(int indent, const std::string& label, const std::string& value) {
  const int width = 34 - indent;
  return format("%*s%-*s: %s\n", indent, "", width, label.c_str(), value.c_str());
}

std::string report_value(const GpuReading& gpu, const FieldSpec& spec) {
  const FieldValue value = qvntools::value_of(gpu, spec);
  if (value.reason != Reason::kNone) return reason_marker(value.reason);
  if (value.is_text) return printable(value.text);
  std::string text = display_number(spec, value.number);
  if (*spec.unit) text += std::string(" ") + spec.unit;
  return text;
}

// The event word's bits 0 to 5, as the driver's flags.
std::string event_bits(const GpuReading& gpu) {
  const FieldValue value = qvntools::value_of(gpu, field("pcie.event"));
  if (value.reason != Reason::kNone) return reason_marker(value.reason);
  std::string bits;
  for (int bit = 0; bit < 6; ++bit) {
    if (value.number >> bit & 1) bits += (bits.empty() ? "" : ", ") + std::to_string(bit);
  }
  return bits.empty() ? "none" : bits;
}

std::string report_processes(const GpuReading& gpu) {
  if (gpu.processes_reason != Reason::kNone) {
    return line(4, "Processes", reason_marker(gpu.processes_reason));
  }
  if (gpu.processes.empty()) return line(4, "Processes", "None");
  const FieldSpec& mib = field("memory.used");
  std::string out = "    Processes\n";
  for (const qvnml_process_info_t& process : gpu.processes) {
    out += line(8, "Process ID", std::to_string(process.pid));
    out += line(12, "Name", printable(process.name));
    out += line(12, "Command", printable(qvntools::process_command(process)));
    out += line(12, "GPU Memory", display_number(mib, process.gpu_memory) + " MiB");
    out += line(12, "Total Memory", display_number(mib, process.total_memory) + " MiB");
  }
  return out;
}

// The one reason for which no value of a group is available, or kNone when
// some value is or the values' reasons differ.
Reason group_reason(const GpuReading& gpu, const std::string& group) {
  Reason common = Reason::kNone;
  for (const FieldSpec& spec : qvntools::fields()) {
    if (spec.group != group) continue;
    const Reason reason = qvntools::value_of(gpu, spec).reason;
    if (reason == Reason::kNone || (common != Reason::kNone && reason != common)) {
      return Reason::kNone;
    }
    common = reason;
  }
  return common;
}

std::string report_gpu(const GpuReading& gpu) {
  std::string out = "\nGPU " + report_value(gpu, field("pci.bus_id")) + "\n";
  std::string group;
  Reason collapsed = Reason::kNone;
  for (const FieldSpec& spec : qvntools::fields()) {
    if (!*spec.group) continue;  // the reading's own time: in the report's head
    // Out-of-band, the report shows what the PCI bus and BAR4 give.
    if (gpu.out_of_band && qvntools::value_of(gpu, spec).reason == Reason::kNotSupported) continue;
    if (group != spec.group) {
      group = spec.group;
      // A group of which nothing is available, for one reason, is one line
      // (the GPU statistics of a further GPU would be dozens).
      collapsed = group_reason(gpu, group);
      if (collapsed != Reason::kNone) {
        out += line(4, group, reason_marker(collapsed));
        continue;
      }
      out += "    " + group + "\n";
    }
    if (collapsed != Reason::kNone) continue;
    out += line(8, spec.label, report_value(gpu, spec));
    if (std::string(spec.name) == "pcie.event") out += line(8, "Event Bits", event_bits(gpu));
  }
  if (!gpu.out_of_band) out += report_processes(gpu);
  return out;
}

}  // namespace

std::string render_report(const MachineReading& machine) {
  std::string out = "qvnsmi report\n\n";
  out += line(0, "Tool Version", kToolVersion);
  out += line(0, "Library Version", qvnml_library_version());
  out += line(0, "Driver Version",
              machine.driver_version.reason == Reason::kNone
                  ? printable(machine.driver_version.text)
                  : reason_marker(machine.driver_version.reason));
  if (machine.out_of_band) out += line(0, "Access", "Out-of-band (PCI bus and BAR4)");
  out += line(0, "Attached GPUs", std::to_string(machine.gpus.size()));
  for (const GpuReading& gpu : machine.gpus) out += report_gpu(gpu);
  return out;
}

}  // namespace qvnsmi
