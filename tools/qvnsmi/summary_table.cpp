#include "summary_table.h"

#include <algorithm>
#include <map>
#include <set>

#include "field_display.h"
#include "reason_texts.h"
#include "text_format.h"
#include "tool_version.h"

namespace qvnsmi {
namespace {

using qvntools::FieldSpec;
using qvntools::FieldValue;
using qvntools::GpuReading;
using qvntools::Reason;

// A footnote folded at blanks to the table's width, its later lines
// indented under the text.
std::string wrap(const std::string& text) {
  constexpr size_t kWidth = 79;
  std::string out, rest = text;
  while (rest.size() > kWidth) {
    size_t blank = rest.rfind(' ', kWidth);
    if (blank == std::string::npos || blank <= 4) blank = rest.find(' ', kWidth);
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
    auto found = std::find_if(notes_.begin(), notes_.end(),
                              [&](const Note& note) { return note.text == text; });
    if (found == notes_.end()) found = notes_.insert(notes_.end(), Note{text, {}, {}});
    if (!found->gpus.count(name)) found->names.push_back(name);
    found->gpus[name].insert(gpu);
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
    std::vector<std::string> names;             // in the order they appear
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
  if (value.reason != Reason::kNone) {
    return notes->mark(missing_note(gpu, spec, value.reason), name,
                       static_cast<int>(gpu.index));
  }
  if (value.is_text) return printable(value.text);
  return display_number(spec, value.number) + spec.unit;
}

// The summary's table: three cells a line, 31, 22 and 22 wide.
constexpr int kCell1 = 31, kCell2 = 22, kCell3 = 22;

std::string row(const std::string& a, const std::string& b, const std::string& c) {
  return format("|%-*s|%-*s|%-*s|\n", kCell1, a.c_str(), kCell2, b.c_str(), kCell3, c.c_str());
}

std::string rule(char fill, char edge, char join) {
  return std::string(1, edge) + std::string(kCell1, fill) + join + std::string(kCell2, fill) +
         join + std::string(kCell3, fill) + edge + "\n";
}

std::string full_rule(char fill, char edge) {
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
    driver = "Driver Version: " +
             notes->mark(reason_note(machine.driver_version.reason), "driver_version", -1);
  } else {
    driver = "Driver Version: " + printable(machine.driver_version.text);
  }
  const std::string library = std::string("Library Version: ") + qvnml_library_version();
  return full_rule('-', '+') +
         format("| QVNSMI %-16s %-26s %24s |\n", kToolVersion, library.c_str(), driver.c_str());
}

std::string gpu_rows(const GpuReading& gpu, Footnotes* notes) {
  auto shown = [&](const char* name) { return compact(gpu, name, notes); };
  std::string display = shown("display.active");
  if (display == "1") display = "On";
  if (display == "0") display = "Off";
  const std::string memory = shown("memory.used") + " / " + shown("memory.total");
  const std::string power = shown("power.draw") + " / " + shown("power.limit");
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
  const std::string device_id = shown("pci.device_id");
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
  constexpr int kName = 48;
  std::string out;
  for (const GpuReading& gpu : machine.gpus) {
    if (gpu.processes_reason != Reason::kNone) {
      const std::string marker = notes->mark(reason_note(gpu.processes_reason), "processes",
                                             static_cast<int>(gpu.index));
      out += format("|  %3u  %7s  %-*s  %10s |\n", gpu.index, marker.c_str(), kName, "", "");
      continue;
    }
    std::vector<qvnml_process_info_t> processes = gpu.processes;
    std::stable_sort(processes.begin(), processes.end(),
                     [](const qvnml_process_info_t& a, const qvnml_process_info_t& b) {
                       if (a.gpu_memory != b.gpu_memory) return a.gpu_memory > b.gpu_memory;
                       return a.pid < b.pid;
                     });
    for (const qvnml_process_info_t& process : processes) {
      const std::string memory = display_number(field("memory.used"), process.gpu_memory) + "MiB";
      out += format("|  %3u  %7u  %-*s  %10s |\n", gpu.index, process.pid, kName,
                    cut(printable(process.name), kName).c_str(), memory.c_str());
    }
  }
  if (out.empty()) out = full_row("  No running processes found");
  return out;
}

std::string processes_table(const MachineReading& machine, Footnotes* notes) {
  return "\n" + full_rule('-', '+') + full_row(" Processes:") +
         format("|  GPU      PID  %-48s  %10s |\n", "Process name", "GPU Memory") +
         full_rule('=', '|') + process_rows(machine, notes) + full_rule('-', '+');
}

}  // namespace

std::string render_summary(const MachineReading& machine) {
  Footnotes notes(machine.gpus.size());
  std::string out = title(machine, &notes);
  if (machine.out_of_band) {
    out += rule('-', '|', '+') + row(" GPU  Name", " Bus-Id        Dev-Id", " VBIOS Version") +
           row(" Fan       Temp        Voltage", " Gfx-Clk      Mem-Clk", " Firmware   Mem-Total") +
           row(" ACPU-Clk   CMCU-Clk   NDF-Clk", "", "") + rule('=', '|', '+');
    for (const GpuReading& gpu : machine.gpus) {
      out += out_of_band_rows(gpu, &notes) + rule('-', '+', '+');
    }
  } else {
    out += rule('-', '|', '+') +
           row(" GPU  Name", " Bus-Id        Disp.A", "         Memory-Usage") +
           row(" Fan       Temp  Pwr:Usage/Cap", " Gfx-Clk      Mem-Clk", "             GPU-Util") +
           rule('=', '|', '+');
    for (const GpuReading& gpu : machine.gpus) {
      out += gpu_rows(gpu, &notes) + rule('-', '+', '+');
    }
    out += processes_table(machine, &notes);
  }
  const std::string footnotes = notes.render();
  if (!footnotes.empty()) out += "\n" + footnotes;
  return out;
}

}  // namespace qvnsmi
