#include "csv_output.h"

#include "field_display.h"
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
  const bool plain = text.find_first_of(",\"") == std::string::npos &&
                     (text.empty() || (text.front() != ' ' && text.back() != ' '));
  if (plain) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

std::string csv_value(const GpuReading& gpu, const FieldSpec& spec, bool units) {
  const FieldValue value = qvntools::value_of(gpu, spec);
  if (value.reason != Reason::kNone) return reason_marker(value.reason);
  if (value.is_text) return csv_text(value.text);
  std::string text = display_number(spec, value.number);
  if (units && *spec.unit) text += std::string(" ") + spec.unit;
  return text;
}

}  // namespace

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
    for (const FieldSpec* spec : fields) {
      if (!line.empty()) line += kCsvSeparator;
      line += csv_value(gpu, *spec, units);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace qvnsmi
