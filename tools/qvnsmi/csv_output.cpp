/*
 * Formats a MachineReading as comma-separated text along two parallel paths: a line per GPU from
 * FieldSpec columns, and a line per process from AppField columns. The header and line functions
 * walk the field list in the caller's order, so a caller that passes both the same list and units
 * flag gets matching columns. Driver texts and command lines pass through csv_text, and a GPU
 * field that could not be read shows the marker of its reason instead.
 */
#include "csv_output.h"

#include "field_display.h"
#include "process_command.h"
#include "reason_texts.h"
#include "text_format.h"

namespace qvnsmi {
namespace {

using qvntools::FieldSpec;
using qvntools::FieldValue;
using qvntools::GpuReading;
using qvntools::Reason;

constexpr char kCsvSeparator[] = ", ";

// A CSV text field: printable, so that each GPU stays one line (control
// characters, line ends among them, become '?', invalid UTF-8 U+FFFD), and
// quoted, its quotes doubled, when it holds a separator, a quote or blanks
// at its ends.
std::string csv_text(const std::string& raw) {
  std::string text = printable(raw);
  // Line ends need no test, since printable has already replaced them. Blanks at the ends do,
  // because the separator itself ends in a blank and a reader could not tell the two apart.
  const bool plain = text.find_first_of(",\"") == std::string::npos &&
                     (text.empty() || (text.front() != ' ' && text.back() != ' '));
  if (plain) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // Each inner quote is written twice: a"b becomes "a""b".
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

std::string csv_value(const GpuReading& gpu, const FieldSpec& spec, bool units) {
  const FieldValue value = qvntools::value_of(gpu, spec);
  // The reason comes first, so that a number or text without a valid reading is never shown as a
  // value.
  if (value.reason != Reason::kNone) return reason_marker(value.reason);
  if (value.is_text) return csv_text(value.text);
  std::string text = display_number(spec, value.number);
  // A field without a unit has "", whose first character is the terminator, so no blank is added
  // after the number.
  if (units && *spec.unit) text += std::string(" ") + spec.unit;
  return text;
}

// Each name here needs its branch in app_value, because a name that matches none there is shown as
// total_memory.
const std::vector<AppField> kAppFields = {
    {"pid", ""},        {"process_name", ""}, {"name", ""},           {"gpu_index", ""},
    {"gpu_bus_id", ""}, {"gpu_uuid", ""},     {"used_memory", "MiB"}, {"total_memory", "MiB"},
};

// One value of a process of a GPU: process_name and name are its command
// line (the library's name when there is none).
std::string app_value(const GpuReading& gpu, const qvnml_process_info_t& process,
                      const AppField& spec, bool units) {
  const std::string name = spec.name;
  // Borrows the display rules of the GPU field memory.used, so process memory is scaled and
  // rounded in the same way. The fixed " MiB" has to agree with the unit in kAppFields, which the
  // header prints.
  const auto mib = [&](int64_t bytes) {
    return display_number(field("memory.used"), bytes) + (units ? " MiB" : "");
  };
  if (name == "pid") return std::to_string(process.pid);
  if (name == "process_name" || name == "name") return csv_text(qvntools::process_command(process));
  if (name == "gpu_index") return std::to_string(gpu.index);
  if (name == "gpu_bus_id") {
    return gpu.bus_id.reason == Reason::kNone ? csv_text(gpu.bus_id.text)
                                              : reason_marker(gpu.bus_id.reason);
  }
  if (name == "gpu_uuid") {
    return gpu.uuid.reason == Reason::kNone ? csv_text(gpu.uuid.text)
                                            : reason_marker(gpu.uuid.reason);
  }
  if (name == "used_memory") return mib(process.gpu_memory);
  return mib(process.total_memory);
}

}  // namespace

const std::vector<AppField>& app_fields() {
  return kAppFields;
}

const AppField* find_app_field(const std::string& name) {
  for (const AppField& spec : kAppFields) {
    // The pointer leads into the constant table, so callers may keep it and must not free it.
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

std::string app_header(const std::vector<const AppField*>& fields, bool units) {
  std::string out;
  for (const AppField* spec : fields) {
    if (!out.empty()) out += kCsvSeparator;
    out += spec->name;
    // With units, pid and used_memory give "pid, used_memory [MiB]"; pid has no unit and so no
    // brackets.
    if (units && *spec->unit) out += std::string(" [") + spec->unit + "]";
  }
  return out + "\n";
}

std::string app_lines(const MachineReading& machine, const std::vector<const AppField*>& fields,
                      bool units) {
  std::string out;
  for (const GpuReading& gpu : machine.gpus) {
    // A GPU without processes adds no line, so the result is empty when no GPU has one.
    for (const qvnml_process_info_t& process : gpu.processes) {
      std::string line;
      for (const AppField* spec : fields) {
        if (!line.empty()) line += kCsvSeparator;
        line += app_value(gpu, process, *spec, units);
      }
      out += line + "\n";
    }
  }
  return out;
}

std::string csv_header(const std::vector<const FieldSpec*>& fields, bool units) {
  std::string out;
  for (const FieldSpec* spec : fields) {
    if (!out.empty()) out += kCsvSeparator;
    out += spec->name;
    if (units && *spec->unit) out += std::string(" [") + spec->unit + "]";
  }
  return out + "\n";
}

std::string csv_lines(const MachineReading& machine, const std::vector<const FieldSpec*>& fields,
                      bool units) {
  std::string out;
  for (const GpuReading& gpu : machine.gpus) {
    std::string line;
    // A field listed twice gives two equal columns, as the list is taken as it stands.
    for (const FieldSpec* spec : fields) {
      if (!line.empty()) line += kCsvSeparator;
      line += csv_value(gpu, *spec, units);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace qvnsmi
