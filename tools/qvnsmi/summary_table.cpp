#include "summary_table.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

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

// A blank at which a footnote is not folded: inside a list of GPUs.
constexpr char kUnbroken = '\x01';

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
  out += rest + "\n";
  std::replace(out.begin(), out.end(), kUnbroken, ' ');
  return out;
}

// The N/A values of one output, numbered by footnote in the order they
// first appear, and each footnote with the values it explains.
class Footnotes {
 public:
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
        // Every GPU is named, also when all of them lack the value: a
        // note that named none would read as if it meant one of them.
        if (gpus.count(-1)) continue;
        line += " (GPU";
        for (int gpu : gpus) line += format("%c%d", kUnbroken, gpu);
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
  std::vector<Note> notes_;
};

// The footnote marker of a missing value of a GPU. Of a GPU that did not
// answer in time, every value is missing for that one cause: its footnote
// names the GPU rather than each of its values.
std::string mark_missing(const GpuReading& gpu, const std::string& note, const std::string& name,
                         Reason reason, Footnotes* notes) {
  if (gpu.timed_out && reason == Reason::kTimeout) {
    return notes->mark(note, format("GPU %u", gpu.index), -1);
  }
  return notes->mark(note, name, static_cast<int>(gpu.index));
}

// A value as the summary shows it: the number and its unit, no blank
// between ("1100MHz"), or its footnote marker.
std::string compact(const GpuReading& gpu, const char* name, Footnotes* notes) {
  const FieldSpec& spec = field(name);
  const FieldValue value = qvntools::value_of(gpu, spec);
  if (value.reason != Reason::kNone) {
    return mark_missing(gpu, missing_note(gpu, spec, value.reason), name, value.reason, notes);
  }
  if (value.is_text) return printable(value.text);
  return display_number(spec, value.number) + spec.unit;
}

// The summary's table: three cells a line, 31, 22 and 22 wide unless their
// values need another share of the 75 columns between the frame's bars.
constexpr int kCells = 3;
constexpr int kDefaultCells[kCells] = {31, 22, 22};
constexpr int kInside = 31 + 22 + 22 + 2;  // between the outer bars

// One column of a cell: its heading, its width unless values need more or
// less, its alignment, the blanks before it, and whether its values take
// more than that width from the others (texts of any length do not: they
// are cut to it).
struct Column {
  const char* heading;
  int width;
  bool right;
  int gap;
  bool grows = true;
};
using CellColumns = std::vector<Column>;
using LineColumns = std::array<CellColumns, kCells>;  // one line of the table
// The values of one GPU: per line, per cell, per column.
using GpuValues = std::vector<std::array<std::vector<std::string>, kCells>>;

const std::vector<LineColumns> kInBandLines = {
    {{{{"GPU", 3, true, 0}, {"Name", 24, false, 2, false}},
      {{"Bus-Id", 12, false, 0}, {"Disp.A", 7, true, 1}},
      {{"Memory-Usage", 20, true, 0}}}},
    {{{{"Fan", 8, false, 0}, {"Temp", 5, true, 1}, {"Pwr:Usage/Cap", 14, true, 1}},
      {{"Gfx-Clk", 9, false, 0}, {"Mem-Clk", 10, true, 1}},
      {{"GPU-Util", 20, true, 0}}}},
};
const std::vector<LineColumns> kOutOfBandLines = {
    {{{{"GPU", 3, true, 0}, {"Name", 24, false, 2, false}},
      {{"Bus-Id", 12, false, 0}, {"Dev-Id", 7, true, 1}},
      {{"VBIOS Version", 20, false, 0, false}}}},
    {{{{"Fan", 8, false, 0}, {"Temp", 5, true, 1}, {"Voltage", 14, true, 1}},
      {{"Gfx-Clk", 9, false, 0}, {"Mem-Clk", 10, true, 1}},
      {{"Firmware", 10, false, 0}, {"Mem-Total", 9, true, 1}}}},
    {{{{"ACPU-Clk", 9, false, 0}, {"CMCU-Clk", 9, true, 1}, {"NDF-Clk", 9, true, 1}}, {}, {}}},
};

// Widths that add up to total, from the defaults: the columns short of
// what they need take it first from the columns with room to spare; what
// cannot be had, the values' cuts show.
std::vector<int> share(std::vector<int> widths, const std::vector<int>& needs, int total) {
  const size_t n = widths.size();
  if (n == 0) return widths;
  const auto slack = [&](size_t k) { return widths[k] - needs[k]; };
  const auto most = [&](auto better) {
    size_t best = 0;
    for (size_t k = 1; k < n; ++k) best = better(k, best) ? k : best;
    return best;
  };
  int delta = total;
  for (int w : widths) delta -= w;
  for (; delta > 0; --delta) {
    const size_t k = most([&](size_t x, size_t y) { return slack(x) < slack(y); });
    ++widths[slack(k) < 0 ? k : n - 1];
  }
  for (; delta < 0; ++delta) {
    const size_t k = most([&](size_t x, size_t y) { return slack(x) > slack(y); });
    --widths[slack(k) > 0 ? k : most([&](size_t x, size_t y) { return widths[x] > widths[y]; })];
  }
  while (true) {
    const size_t poor = most([&](size_t x, size_t y) { return slack(x) < slack(y); });
    const size_t rich = most([&](size_t x, size_t y) { return slack(x) > slack(y); });
    if (slack(poor) >= 0 || slack(rich) <= 0) break;
    --widths[rich];
    ++widths[poor];
  }
  for (int& w : widths) w = std::max(w, 1);
  return widths;
}

int gaps_of(const CellColumns& columns) {
  int gaps = 2;  // the blanks at the cell's ends
  for (const Column& column : columns) gaps += column.gap;
  return gaps;
}

// What each column of each line needs: its heading and its widest value.
std::vector<std::array<std::vector<int>, kCells>> needs_of(const std::vector<LineColumns>& lines,
                                                           const std::vector<GpuValues>& gpus) {
  std::vector<std::array<std::vector<int>, kCells>> needs(lines.size());
  for (size_t l = 0; l < lines.size(); ++l) {
    for (int c = 0; c < kCells; ++c) {
      for (const Column& column : lines[l][c]) {
        needs[l][c].push_back(static_cast<int>(display_width(column.heading)));
      }
      for (const GpuValues& gpu : gpus) {
        for (size_t k = 0; k < gpu[l][c].size(); ++k) {
          needs[l][c][k] = std::max(needs[l][c][k], static_cast<int>(display_width(gpu[l][c][k])));
        }
      }
      for (size_t k = 0; k < lines[l][c].size(); ++k) {
        if (!lines[l][c][k].grows) needs[l][c][k] = std::min(needs[l][c][k], lines[l][c][k].width);
      }
    }
  }
  return needs;
}

// The table's layout: the width of each cell and of each column.
struct Layout {
  std::array<int, kCells> cells{};
  std::vector<std::array<std::vector<int>, kCells>> columns;  // per line, per cell
};

Layout layout_of(const std::vector<LineColumns>& lines, const std::vector<GpuValues>& gpus) {
  const auto needs = needs_of(lines, gpus);
  std::vector<int> cell_needs(kCells, 0);
  for (size_t l = 0; l < lines.size(); ++l) {
    for (int c = 0; c < kCells; ++c) {
      if (lines[l][c].empty()) continue;
      int need = gaps_of(lines[l][c]);
      for (int w : needs[l][c]) need += w;
      cell_needs[c] = std::max(cell_needs[c], need);
    }
  }
  Layout layout;
  const std::vector<int> cells =
      share({std::begin(kDefaultCells), std::end(kDefaultCells)}, cell_needs, kInside - 2);
  std::copy(cells.begin(), cells.end(), layout.cells.begin());
  layout.columns.resize(lines.size());
  for (size_t l = 0; l < lines.size(); ++l) {
    for (int c = 0; c < kCells; ++c) {
      std::vector<int> defaults;
      for (const Column& column : lines[l][c]) defaults.push_back(column.width);
      layout.columns[l][c] = share(defaults, needs[l][c], cells[c] - gaps_of(lines[l][c]));
    }
  }
  return layout;
}

// One line of the table: each cell's columns fitted to their widths.
std::string table_line(const LineColumns& columns, const std::array<int, kCells>& cells,
                       const std::array<std::vector<int>, kCells>& widths,
                       const std::array<std::vector<std::string>, kCells>& values) {
  std::string out = "|";
  for (int c = 0; c < kCells; ++c) {
    std::string cell = columns[c].empty() ? "" : " ";
    for (size_t k = 0; k < columns[c].size(); ++k) {
      cell += std::string(static_cast<size_t>(columns[c][k].gap), ' ') +
              fit(values[c][k], static_cast<size_t>(widths[c][k]), columns[c][k].right);
    }
    out += fit(cell, static_cast<size_t>(cells[c]), false) + "|";
  }
  return out + "\n";
}

std::string headings(const std::vector<LineColumns>& lines, const Layout& layout) {
  std::string out;
  for (size_t l = 0; l < lines.size(); ++l) {
    std::array<std::vector<std::string>, kCells> texts;
    for (int c = 0; c < kCells; ++c) {
      for (const Column& column : lines[l][c]) texts[c].push_back(column.heading);
    }
    out += table_line(lines[l], layout.cells, layout.columns[l], texts);
  }
  return out;
}

std::string rule(const std::array<int, kCells>& cells, char fill, char edge, char join) {
  return std::string(1, edge) + std::string(cells[0], fill) + join + std::string(cells[1], fill) +
         join + std::string(cells[2], fill) + edge + "\n";
}

std::string full_rule(char fill, char edge) {
  return std::string(1, edge) + std::string(kInside, fill) + edge + "\n";
}

std::string full_row(const std::string& text) {
  return "|" + fit(text, kInside, false) + "|\n";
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
  return full_rule('-', '+') + "| QVNSMI " + fit(kToolVersion, 16, false) + " " +
         fit(library, 26, false) + " " + fit(driver, 24, true) + " |\n";
}

// The fan as operators read it: its speed, and its share of the highest
// where the GPU gives its range ("2400RPM 40%").
std::string fan_text(const GpuReading& gpu, Footnotes* notes) {
  std::string text = compact(gpu, "fan.speed", notes);
  const FieldValue percent = qvntools::value_of(gpu, field("fan.speed.percent"));
  if (percent.reason == Reason::kNone) text += " " + std::to_string(percent.number) + "%";
  return text;
}

// Two values shown as one ("85W / 150W"). Of a GPU that did not answer in
// time both are the same marker: shown once, so that the GPU's markers fit
// their columns whole instead of being cut.
std::string value_pair(const GpuReading& gpu, const char* first, const char* second,
                       Footnotes* notes) {
  std::string shown = compact(gpu, first, notes);
  if (gpu.timed_out) return shown;
  return shown + " / " + compact(gpu, second, notes);
}

GpuValues gpu_values(const GpuReading& gpu, Footnotes* notes) {
  auto shown = [&](const char* name) { return compact(gpu, name, notes); };
  std::string display = shown("display.active");
  if (display == "1") display = "On";
  if (display == "0") display = "Off";
  return {{{{std::to_string(gpu.index), shown("name")},
            {shown("pci.bus_id"), display},
            {value_pair(gpu, "memory.used", "memory.total", notes)}}},
          {{{fan_text(gpu, notes), shown("temperature.gpu"),
             value_pair(gpu, "power.draw", "power.limit", notes)},
            {shown("clocks.gr"), shown("clocks.mem")},
            {shown("utilization.gpu")}}}};
}

GpuValues out_of_band_values(const GpuReading& gpu, Footnotes* notes) {
  auto shown = [&](const char* name) { return compact(gpu, name, notes); };
  return {{{{std::to_string(gpu.index), shown("name")},
            {shown("pci.bus_id"), shown("pci.device_id")},
            {shown("vbios_version")}}},
          {{{fan_text(gpu, notes), shown("temperature.gpu"), shown("voltage")},
            {shown("clocks.gr"), shown("clocks.mem")},
            {shown("fw_version"), shown("memory.total")}}},
          {{{shown("clocks.acpu"), shown("clocks.cmcu"), shown("clocks.ndf")}, {}, {}}}};
}

// The GPUs' part of the summary: headings, and the lines of each GPU.
std::string gpu_table(const MachineReading& machine, Footnotes* notes) {
  const std::vector<LineColumns>& lines = machine.out_of_band ? kOutOfBandLines : kInBandLines;
  std::vector<GpuValues> values;
  for (const GpuReading& gpu : machine.gpus) {
    values.push_back(machine.out_of_band ? out_of_band_values(gpu, notes) : gpu_values(gpu, notes));
  }
  const Layout layout = layout_of(lines, values);
  std::string out = rule(layout.cells, '-', '|', '+') + headings(lines, layout) +
                    rule(layout.cells, '=', '|', '+');
  for (const GpuValues& gpu : values) {
    for (size_t l = 0; l < lines.size(); ++l) {
      out += table_line(lines[l], layout.cells, layout.columns[l], gpu[l]);
    }
    out += rule(layout.cells, '-', '+', '+');
  }
  return out;
}

// One row per process, each GPU's largest GPU memory first.
std::string process_rows(const MachineReading& machine, Footnotes* notes) {
  constexpr int kName = 48;
  std::string out;
  for (const GpuReading& gpu : machine.gpus) {
    if (gpu.processes_reason != Reason::kNone) {
      const std::string marker = mark_missing(gpu, reason_note(gpu.processes_reason), "processes",
                                              gpu.processes_reason, notes);
      out += format("|  %3u  ", gpu.index) + fit(marker, 7, true) + "  " + fit("", kName, false) +
             "  " + fit("", 10, true) + " |\n";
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
      out += format("|  %3u  %7u  ", gpu.index, process.pid) +
             fit(printable(qvntools::process_command(process)), kName, false) + "  " +
             fit(memory, 10, true) + " |\n";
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
  Footnotes notes;
  // The title's note first: the notes are numbered in the order they appear.
  std::string out = title(machine, &notes);
  out += gpu_table(machine, &notes);
  if (!machine.out_of_band) out += processes_table(machine, &notes);
  const std::string footnotes = notes.render();
  if (!footnotes.empty()) out += "\n" + footnotes;
  return out;
}

}  // namespace qvnsmi
