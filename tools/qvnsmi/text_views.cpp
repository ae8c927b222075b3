/*
 * Turns one MachineReading into text for people: a summary table, a longer report and the device
 * monitor's rows; the list of queryable fields needs no reading and comes from the field table
 * alone. Values are looked up through value_of, and each view decides how a missing one looks: a
 * numbered footnote marker in the summary, a reason marker in the report, a dash in the monitor.
 * Only the summary carries state: one Footnotes object passes through the title, the GPU rows and
 * the process table, which fill it, and is rendered after them. Texts of GPUs and processes go
 * through printable before they are cut or padded.
 */
#include "text_views.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

#include "utf8.h"
#include "versions.h"

namespace qvnsmi {
namespace {

using qvntools::FieldSpec;
using qvntools::FieldValue;
using qvntools::GpuReading;
using qvntools::Reason;

// The text is built in a 512-byte buffer and ends after 511 bytes, so texts of open length, such
// as a footnote's list of names, are appended to a string rather than formatted here. The
// attribute lets the compiler check the arguments against the pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// A text cut to a width, its end marked when cut (never inside a UTF-8
// sequence).
std::string cut(const std::string& text, size_t width) {
  // The width counts bytes. At width 24 a name of 30 bytes keeps at most 21 of them, then the
  // three dots; the width must be at least 3 for the subtraction to hold.
  if (text.size() <= width) return text;
  return text.substr(0, qvntools::utf8_prefix(text, width - 3)) + "...";
}

// The name must be in the field table, as the result is dereferenced at once: a field renamed
// there has to be renamed in the views too.
const FieldSpec& field(const char* name) {
  return *qvntools::find_field(name);
}

// A footnote folded at blanks to the table's width, its later lines
// indented under the text.
std::string wrap(const std::string& text) {
  constexpr size_t kWidth = 79;
  std::string out, rest = text;
  while (rest.size() > kWidth) {
    size_t blank = rest.rfind(' ', kWidth);
    // A blank this early belongs to the "[1] " mark or to the indent. Folding at the indent's last
    // blank would rebuild the same rest and never end, so the line runs on to the first blank at
    // or after the width instead.
    if (blank == std::string::npos || blank <= 4) blank = rest.find(' ', kWidth);
    // With no blank left, the rest stays one overlong line: a word is never split.
    if (blank == std::string::npos) break;
    out += rest.substr(0, blank) + "\n";
    rest = "    " + rest.substr(blank + 1);
  }
  return out + rest + "\n";
}

// The N/A values of one output, numbered by footnote in the order they
// first appear, and each footnote with the values it explains.
class Footnotes {
 public:
  explicit Footnotes(size_t gpus) : gpus_(gpus) {}

  // The marker of a missing value, with the note that says why; gpu -1 for
  // a value of the driver.
  std::string mark(const std::string& text, const std::string& name, int gpu) {
    // Notes are told apart by their text alone, so values missing for the same stated reason share
    // one number.
    auto found = std::find_if(notes_.begin(), notes_.end(),
                              [&](const Note& note) { return note.text == text; });
    if (found == notes_.end()) found = notes_.insert(notes_.end(), Note{text, {}, {}});
    // This test has to come before the insertion below, which creates the name's entry; after it,
    // no name would ever be listed.
    if (!found->gpus.count(name)) found->names.push_back(name);
    found->gpus[name].insert(gpu);
    // The number is the note's position plus one. Notes are only ever appended, so markers already
    // handed out stay right.
    return format("N/A[%zu]", static_cast<size_t>(found - notes_.begin()) + 1);
  }

  std::string render() const {
    std::string out;
    for (size_t i = 0; i < notes_.size(); ++i) {
      const Note& note = notes_[i];
      std::string line = format("[%zu] N/A: %s: ", i + 1, note.text.c_str());
      for (size_t n = 0; n < note.names.size(); ++n) {
        if (n) line += ", ";
        line += note.names[n];
        const std::set<int>& gpus = note.gpus.at(note.names[n]);
        // GPU numbers are left out for a driver value and for one missing on every GPU. With four
        // GPUs, a value missing on 1 and 3 reads "fan.speed (GPU 1 3)"; missing on all four, just
        // "fan.speed".
        if (gpus.count(-1) || gpus.size() == gpus_) continue;
        line += " (GPU";
        for (int gpu : gpus) line += format(" %d", gpu);
        line += ")";
      }
      out += wrap(line);
    }
    return out;
  }

 private:
  struct Note {
    std::string text;
    std::vector<std::string> names;            // in the order they appear
    std::map<std::string, std::set<int>> gpus;  // the GPUs of each name
  };
  size_t gpus_;
  std::vector<Note> notes_;
};

// A value as the summary shows it: the number and its unit, no blank
// between ("1100MHz"), or its footnote marker.
std::string compact(const GpuReading& gpu, const char* name, Footnotes* notes) {
  const FieldSpec& spec = field(name);
  const FieldValue value = qvntools::value_of(gpu, spec);
  // Asking for a missing value records it in the footnotes, so call this only for values that are
  // really shown; otherwise a note explains a marker that is nowhere in the table.
  if (value.reason != Reason::kNone) {
    return notes->mark(qvntools::missing_note(gpu, spec, value.reason), name,
                       static_cast<int>(gpu.index));
  }
  if (value.is_text) return printable(value.text);
  return qvntools::display_number(spec, value.number) + spec.unit;
}

// The summary's table: three cells a line, 31, 22 and 22 wide.
constexpr int kCell1 = 31, kCell2 = 22, kCell3 = 22;

// The widths are minimums: a longer cell is not cut but pushes the bars after it to the right.
// Callers therefore cut the texts of open length first.
std::string row(const std::string& a, const std::string& b, const std::string& c) {
  return format("|%-*s|%-*s|%-*s|\n", kCell1, a.c_str(), kCell2, b.c_str(), kCell3, c.c_str());
}

std::string rule(char fill, char edge, char join) {
  return std::string(1, edge) + std::string(kCell1, fill) + join + std::string(kCell2, fill) +
         join + std::string(kCell3, fill) + edge + "\n";
}

std::string full_rule(char fill, char edge) {
  // The 2 stands for the inner bars a full-width line does not have: 31 + 22 + 22 + 2 = 77, and 79
  // with both edges, the width at which footnotes fold.
  return std::string(1, edge) + std::string(kCell1 + kCell2 + kCell3 + 2, fill) + edge + "\n";
}

std::string full_row(const std::string& text) {
  return format("|%-*s|\n", kCell1 + kCell2 + kCell3 + 2, text.c_str());
}

std::string title(const MachineReading& machine, Footnotes* notes) {
  std::string driver;
  if (machine.out_of_band) {
    driver = "Out-of-band (BAR4)";
  } else if (machine.driver_version.reason != Reason::kNone) {
    driver = "Driver Version: " + notes->mark(qvntools::reason_note(machine.driver_version.reason),
                                              "driver_version", -1);
  } else {
    driver = "Driver Version: " + printable(machine.driver_version.text);
  }
  const std::string library = std::string("Library Version: ") + qvnml_library_version();
  // The fixed parts and widths add up to the frame: 9 + 16 + 1 + 26 + 1 + 24 + 2 = 79.
  return full_rule('-', '+') +
         format("| QVNSMI %-16s %-26s %24s |\n", kToolVersion, library.c_str(), driver.c_str());
}

std::string gpu_rows(const GpuReading& gpu, Footnotes* notes) {
  auto shown = [&](const char* name) { return compact(gpu, name, notes); };
  std::string display = shown("display.active");
  // Only the plain numbers are reworded; a footnote marker passes through unchanged.
  if (display == "1") display = "On";
  if (display == "0") display = "Off";
  const std::string memory = shown("memory.used") + " / " + shown("memory.total");
  const std::string power = shown("power.draw") + " / " + shown("power.limit");
  // Each pattern fills its cell exactly, end blanks included: 1 + 3 + 2 + 24 + 1 = 31 for the
  // first, 1 + 12 + 1 + 7 + 1 = 22 for the second. A width changed here must be made up within the
  // same cell, and the headings in render_summary moved with it.
  return row(format(" %3u  %-24s ", gpu.index, cut(shown("name"), 24).c_str()),
             format(" %-12s %7s ", shown("pci.bus_id").c_str(), display.c_str()),
             format(" %20s ", memory.c_str())) +
         row(format(" %-8s %5s %14s ", shown("fan.speed").c_str(), shown("temperature.gpu").c_str(),
                    power.c_str()),
             format(" %-9s %10s ", shown("clocks.gr").c_str(), shown("clocks.mem").c_str()),
             format(" %20s ", shown("utilization.gpu").c_str()));
}

std::string out_of_band_rows(const GpuReading& gpu, Footnotes* notes) {
  auto shown = [&](const char* name) { return compact(gpu, name, notes); };
  std::string device_id = shown("pci.device_id");
  // The value is read again for its raw number, since the text above is already formatted. An id
  // that is present becomes at least four hex digits, 26 giving "0x001a"; a missing one keeps its
  // marker.
  const FieldValue id = qvntools::value_of(gpu, field("pci.device_id"));
  if (id.reason == Reason::kNone) device_id = format("0x%04llx", static_cast<long long>(id.number));
  return row(format(" %3u  %-24s ", gpu.index, cut(shown("name"), 24).c_str()),
             format(" %-12s %7s ", shown("pci.bus_id").c_str(), device_id.c_str()),
             format(" %-20s ", cut(shown("vbios_version"), 20).c_str())) +
         row(format(" %-8s %5s %14s ", shown("fan.speed").c_str(), shown("temperature.gpu").c_str(),
                    shown("voltage").c_str()),
             format(" %-9s %10s ", shown("clocks.gr").c_str(), shown("clocks.mem").c_str()),
             format(" %-10s %9s ", cut(shown("fw_version"), 10).c_str(),
                    shown("memory.total").c_str())) +
         row(format(" %-9s %9s %9s ", shown("clocks.acpu").c_str(), shown("clocks.cmcu").c_str(),
                    shown("clocks.ndf").c_str()),
             "", "");
}

// One row per process, each GPU's largest GPU memory first.
std::string process_rows(const MachineReading& machine, Footnotes* notes) {
  // The heading in processes_table repeats this width as a literal 48, so the two change together.
  constexpr int kName = 48;
  std::string out;
  for (const GpuReading& gpu : machine.gpus) {
    // A list that could not be read still gets a row, its marker in the PID column, so that it is
    // not taken for a GPU without processes.
    if (gpu.processes_reason != Reason::kNone) {
      const std::string marker = notes->mark(qvntools::reason_note(gpu.processes_reason),
                                             "processes", static_cast<int>(gpu.index));
      out += format("|  %3u  %7s  %-*s  %10s |\n", gpu.index, marker.c_str(), kName, "", "");
      continue;
    }
    // Sorted in a copy, as the reading is const. Equal memory falls back to the lower PID, which
    // keeps the order the same from one run to the next.
    std::vector<qvnml_process_info_t> processes = gpu.processes;
    std::stable_sort(processes.begin(), processes.end(),
                     [](const qvnml_process_info_t& a, const qvnml_process_info_t& b) {
                       if (a.gpu_memory != b.gpu_memory) return a.gpu_memory > b.gpu_memory;
                       return a.pid < b.pid;
                     });
    for (const qvnml_process_info_t& process : processes) {
      const std::string memory =
          qvntools::display_number(field("memory.used"), process.gpu_memory) + "MiB";
      out += format("|  %3u  %7u  %-*s  %10s |\n", gpu.index, process.pid, kName,
                    cut(printable(process.name), kName).c_str(), memory.c_str());
    }
  }
  // Reached without rows only when every GPU's list was read and empty, or there is no GPU; a
  // marker row above already rules this message out.
  if (out.empty()) out = full_row("  No running processes found");
  return out;
}

std::string processes_table(const MachineReading& machine, Footnotes* notes) {
  return "\n" + full_rule('-', '+') + full_row(" Processes:") +
         format("|  GPU      PID  %-48s  %10s |\n", "Process name", "GPU Memory") +
         full_rule('=', '|') + process_rows(machine, notes) + full_rule('-', '+');
}

// The report's lines: a label in its column, then the value.
std::string line(int indent, const std::string& label, const std::string& value) {
  // The label's width shrinks as the indent grows, so the colons stand in one column: 4 + 30 and
  // 12 + 22 both make 34. A longer label pushes its colon to the right.
  const int width = 34 - indent;
  return format("%*s%-*s: %s\n", indent, "", width, label.c_str(), value.c_str());
}

std::string report_value(const GpuReading& gpu, const FieldSpec& spec) {
  const FieldValue value = qvntools::value_of(gpu, spec);
  if (value.reason != Reason::kNone) return qvntools::reason_marker(value.reason);
  if (value.is_text) return printable(value.text);
  std::string text = qvntools::display_number(spec, value.number);
  // A field without a unit has an empty string here, not null, and then gets no trailing blank.
  if (*spec.unit) text += std::string(" ") + spec.unit;
  return text;
}

// The event word's bits 0 to 5, as the driver's flags.
std::string event_bits(const GpuReading& gpu) {
  const FieldValue value = qvntools::value_of(gpu, field("pcie.event"));
  if (value.reason != Reason::kNone) return qvntools::reason_marker(value.reason);
  std::string bits;
  for (int bit = 0; bit < 6; ++bit) {
    // The shift binds tighter than the mask, so this tests one bit at a time: 37 (binary 100101)
    // gives "0, 2, 5". Higher bits are ignored, so 64 gives "none".
    if (value.number >> bit & 1) bits += (bits.empty() ? "" : ", ") + std::to_string(bit);
  }
  return bits.empty() ? "none" : bits;
}

std::string report_processes(const GpuReading& gpu) {
  // The reason is checked before the list's size, because an empty list means "None" only when it
  // was really read.
  if (gpu.processes_reason != Reason::kNone) {
    return line(4, "Processes", qvntools::reason_marker(gpu.processes_reason));
  }
  if (gpu.processes.empty()) return line(4, "Processes", "None");
  const FieldSpec& mib = field("memory.used");
  std::string out = "    Processes\n";
  for (const qvnml_process_info_t& process : gpu.processes) {
    out += line(8, "Process ID", std::to_string(process.pid));
    out += line(12, "Name", printable(process.name));
    out += line(12, "GPU Memory", qvntools::display_number(mib, process.gpu_memory) + " MiB");
    out += line(12, "Total Memory", qvntools::display_number(mib, process.total_memory) + " MiB");
  }
  return out;
}

// The one reason for which no value of a group is available, or kNone when
// some value is or the values' reasons differ.
Reason group_reason(const GpuReading& gpu, const std::string& group) {
  // Here kNone means that no field of the group has been seen yet. Each missing value must then
  // repeat the first one's reason; an available value or a second reason ends the search.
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
    // Out-of-band, the report shows what the PCI bus and BAR4 give.
    if (gpu.out_of_band && qvntools::value_of(gpu, spec).reason == Reason::kNotSupported) continue;
    // A heading is written whenever the group changes, so the field table must keep a group's
    // fields together, or its heading would appear twice. Fields skipped above never get here, and
    // a group made up only of those leaves no heading.
    if (group != spec.group) {
      group = spec.group;
      // A group of which nothing is available, for one reason, is one line
      // (the GPU statistics of a further GPU would be dozens).
      collapsed = group_reason(gpu, group);
      if (collapsed != Reason::kNone) {
        out += line(4, group, qvntools::reason_marker(collapsed));
        continue;
      }
      out += "    " + group + "\n";
    }
    // Drops the remaining fields of a collapsed group, whose single line was written at its first
    // field.
    if (collapsed != Reason::kNone) continue;
    out += line(8, spec.label, report_value(gpu, spec));
    // The raw word is followed by its decoded bits, which are no field of their own and so are
    // added by name.
    if (std::string(spec.name) == "pcie.event") out += line(8, "Event Bits", event_bits(gpu));
  }
  if (!gpu.out_of_band) out += report_processes(gpu);
  return out;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out = qvntools::valid_utf8(text);
  // Replacing byte by byte leaves multi-byte characters whole, since all their bytes are 0x80 or
  // above. The cast matters where char is signed: such bytes would be negative there and pass for
  // control characters.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string render_summary(const MachineReading& machine) {
  Footnotes notes(machine.gpus.size());
  std::string out = title(machine, &notes);
  if (machine.out_of_band) {
    // The headings are spaced by hand to stand over the columns of out_of_band_rows; their blanks
    // have to follow any change of its widths.
    out += rule('-', '|', '+') + row(" GPU  Name", " Bus-Id        Dev-Id", " VBIOS Version") +
           row(" Fan       Temp        Voltage", " Gfx-Clk      Mem-Clk", " Firmware   Mem-Total") +
           row(" ACPU-Clk   CMCU-Clk   NDF-Clk", "", "") + rule('=', '|', '+');
    for (const GpuReading& gpu : machine.gpus) {
      out += out_of_band_rows(gpu, &notes) + rule('-', '+', '+');
    }
  } else {
    out += rule('-', '|', '+') + row(" GPU  Name", " Bus-Id        Disp.A", "         Memory-Usage") +
           row(" Fan       Temp  Pwr:Usage/Cap", " Gfx-Clk      Mem-Clk", "             GPU-Util") +
           rule('=', '|', '+');
    for (const GpuReading& gpu : machine.gpus) {
      out += gpu_rows(gpu, &notes) + rule('-', '+', '+');
    }
    out += processes_table(machine, &notes);
  }
  // Rendered last, when every marker has been given out; a complete reading has no notes and gets
  // no blank line either.
  const std::string footnotes = notes.render();
  if (!footnotes.empty()) out += "\n" + footnotes;
  return out;
}

std::string render_report(const MachineReading& machine) {
  std::string out = "qvnsmi report\n\n";
  out += line(0, "Tool Version", kToolVersion);
  out += line(0, "Library Version", qvnml_library_version());
  out += line(0, "Driver Version", machine.driver_version.reason == Reason::kNone
                                       ? printable(machine.driver_version.text)
                                       : qvntools::reason_marker(machine.driver_version.reason));
  if (machine.out_of_band) out += line(0, "Access", "Out-of-band (PCI bus and BAR4)");
  out += line(0, "Attached GPUs", std::to_string(machine.gpus.size()));
  for (const GpuReading& gpu : machine.gpus) out += report_gpu(gpu);
  return out;
}

namespace {

// The device monitor's columns: heading, unit, field.
struct DmonColumn {
  const char* heading;
  const char* unit;
  const char* field;
};
// One table drives both the header and the rows, so a column added here appears in both. The
// fields must be numeric, because dmon_lines formats only the number, and the units are written
// out here rather than taken from the field.
constexpr DmonColumn kDmonColumns[] = {
    {"pwr", "W", "power.draw"},        {"gtemp", "C", "temperature.gpu"},
    {"mtemp", "C", "temperature.memory"}, {"fan", "RPM", "fan.speed"},
    {"gclk", "MHz", "clocks.gr"},      {"mclk", "MHz", "clocks.mem"},
    {"util", "%", "utilization.gpu"},  {"mem", "MiB", "memory.used"},
};

}  // namespace

// "# gpu" and "# Idx" are five characters wide like the rows' index, and each column is a blank
// plus six, so header and rows line up while the values fit in six.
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
          value.reason == Reason::kNone ? qvntools::display_number(spec, value.number) : "-";
      out += format(" %6s", text.c_str());
    }
    out += "\n";
  }
  return out;
}

std::string render_field_list() {
  std::string out =
      "Fields of --query-gpu=FIELD[,FIELD...], for --format=csv[,noheader][,nounits].\n"
      "The unit in brackets is the one of the values (nounits leaves it out). A value\n"
      "that is not available reads [Not Supported] when the driver does not provide\n"
      "it, [Insufficient Permissions] when it needs root, and [N/A] when it could not\n"
      "be read.\n";
  for (const FieldSpec& spec : qvntools::fields()) {
    out += "\n" + std::string(spec.name);
    if (*spec.unit) out += std::string(" [") + spec.unit + "]";
    // The full stop is added here, so descriptions in the field table go without one.
    out += std::string("\n    ") + spec.description + ".\n";
  }
  return out;
}

}  // namespace qvnsmi
