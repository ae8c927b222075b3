/*
 * Turns one sample of GPU readings, plus the view's state, into a list of styled text lines
 * exactly as many as the terminal has rows. build_screen hands both to a ScreenBuilder, which
 * first pulls the selection back into range, then adds the title, the GPU rows, their graphs and
 * the processes, and puts the help line last. The layout function decides how many rows each part
 * gets, and bar_widths how the columns are shared. The view is written to as well as read:
 * selection, pane and scroll positions are corrected here and carried over to the next drawing.
 * Text is measured in terminal columns, not bytes, through each_character, which relies on the
 * locale that run_top sets.
 */
#include "top_screen.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <tuple>

#include "field_display.h"
#include "text_format.h"

namespace qvnsmi {
namespace {

using Clock = std::chrono::steady_clock;
using qvntools::FieldValue;
using qvntools::GpuReading;
using qvntools::Reason;

// The GPU rows' fixed columns: the selection marker and index, then the
// name, temperature, power against the cap, fan, graphics and memory clock.
constexpr size_t kIndexWidth = 5, kNameWidth = 12, kTempWidth = 4, kPowerWidth = 9,
                 kNumberWidth = 7;
// 57 columns with the default name width: everything left of the two bars, including the space
// after each column. It must change together with gpu_heading and gpu_row, or the bars no longer
// end at the terminal's edge.
constexpr size_t kFixedWidth =
    kIndexWidth + kNameWidth + 1 + kTempWidth + 1 + kPowerWidth + 1 + 3 * (kNumberWidth + 1);
// A graph line's label: marker, index and the latest value.
constexpr size_t kGraphLabelWidth = 11;
// Graph rows per GPU when the screen has room for them.
constexpr size_t kTallestGraph = 8;

// The keys themselves are handled by handle_key in top.cpp; this line and add_help's list have to
// follow it.
constexpr char kHelpLine[] =
    "q quit  arrows/j/k select  Tab pane  s sort  g graph  +/- interval  h help";

// A value as a row shows it: its number in display units and its text, or
// why it is missing: "root" for a value that needs root, "-" for any other.
struct Cell {
  // False for every missing value; value is then 0 and must not be read as a measurement.
  bool known = false;
  double value = 0;
  std::string text;
};

// The unit is added only to a known value, so "root" and "-" stand bare. A field that holds text
// counts as missing here, since a row needs a number.
Cell cell(const GpuReading& gpu, const char* name, const char* unit) {
  const qvntools::FieldSpec& spec = field(name);
  const FieldValue value = qvntools::value_of(gpu, spec);
  if (value.reason == Reason::kNoPermission) return {false, 0, "root"};
  if (value.reason != Reason::kNone || value.is_text) return {false, 0, "-"};
  return {true, display_value(spec, value.number), display_number(spec, value.number) + unit};
}

// Decides whether the title explains the word "root". Only the numeric fields and the process list
// are looked at.
bool needs_root(const GpuReading& gpu) {
  if (gpu.processes_reason == Reason::kNoPermission) return true;
  return std::any_of(gpu.numbers.begin(), gpu.numbers.end(), [](const qvntools::NumberValue& v) {
    return v.reason == Reason::kNoPermission;
  });
}

// A bar [|||   text] of this width, filled to the fraction.
std::string bar(double fraction, const std::string& text, size_t width) {
  // Too narrow for two brackets and one cell between them, so the place is left blank but keeps
  // its width.
  if (width < 3) return fit("", width);
  const size_t inner = width - 2;
  std::string inside(inner, ' ');
  if (fraction > 0) {
    // Rounded to the nearest cell and capped, so a fraction above 1 cannot write past the end.
    // With width 8 and fraction 0.5, inner is 6 and 3 cells fill; the text "50%" then gives
    // "[|||50%]".
    const size_t filled =
        std::min(inner, static_cast<size_t>(std::lround(fraction * static_cast<double>(inner))));
    // Anything above zero shows at least one stroke, so a barely busy GPU differs from an idle
    // one.
    std::fill(inside.begin(), inside.begin() + static_cast<long>(std::max<size_t>(filled, 1)), '|');
  }
  // The text covers the right end of the bar, strokes included, and is cut to the inner width when
  // longer.
  const std::string shown = fit_right(text, std::min(inner, display_width(text)));
  return "[" + inside.substr(0, inner - display_width(shown)) + shown + "]";
}

// The widths that grow with the terminal: the name's, and the two bars',
// the utilisation's and the memory's.
struct BarWidths {
  size_t name, util, memory;
};

// Beyond 80 columns the name takes a third of the extra, up to 20 more, and the bars share the
// rest about 2 to 3. At 80 columns: name 12, rest 23, utilisation 8, memory 14, and 57 + 8 + 1 +
// 14 = 80. At 140: name 32, rest 63, utilisation 24, memory 38.
BarWidths bar_widths(size_t cols) {
  const size_t extra = cols > 80 ? cols - 80 : 0;
  BarWidths widths{kNameWidth + std::min<size_t>(extra / 3, 20), 0, 0};
  const size_t fixed = kFixedWidth + (widths.name - kNameWidth);
  // On a narrow terminal the bars keep 16 columns between them, which also keeps the subtractions
  // from wrapping below zero. The row is then wider than the screen, and add cuts it.
  const size_t rest = cols > fixed + 16 ? cols - fixed : 16;
  widths.util = std::max<size_t>(8, (rest - 1) * 2 / 5);
  widths.memory = rest - 1 - widths.util;
  return widths;
}

// Five columns for an index of up to three digits, matching kIndexWidth and the " GPU " of the
// heading.
std::string marker(bool selected, uint32_t index) {
  return std::string(selected ? ">" : " ") + fit_right(std::to_string(index), 3) + " ";
}

std::string gpu_heading(const BarWidths& widths) {
  return " GPU " + fit("Name", widths.name) + " " + fit_right("Temp", kTempWidth) + " " +
         fit_right("Power/Cap", kPowerWidth) + " " + fit_right("Fan/RPM", kNumberWidth) + " " +
         fit_right("Gfx/MHz", kNumberWidth) + " " + fit_right("Mem/MHz", kNumberWidth) + " " +
         fit("Util %", widths.util) + " " + fit("Memory MiB", widths.memory);
}

// One decimal below ten seconds, so 0.5 gives "0.5 s" and 30 gives "30 s".
std::string seconds_text(double seconds) {
  return format(seconds < 10 ? "%.1f s" : "%.0f s", seconds);
}

std::string name_of(const GpuReading& gpu) {
  return gpu.name.reason == Reason::kNone ? printable(gpu.name.text) : "-";
}

// Replaces all columns after the name. The age runs to the time of drawing, not to that of the
// sample, and is left out for a GPU that has not answered yet.
std::string timed_out_row(const TopGpu& gpu, const BarWidths& widths, double interval,
                          Clock::time_point now) {
  std::string text = "did not answer within " + seconds_text(interval);
  if (gpu.answered) {
    const double age = std::chrono::duration<double>(now - gpu.answered_at).count();
    text += "; last answer " + seconds_text(age) + " ago";
  }
  return fit(name_of(gpu.reading), widths.name) + " " + text;
}

std::string gpu_row(const GpuReading& gpu, const BarWidths& widths) {
  const Cell temp = cell(gpu, "temperature.gpu", "C");
  const Cell draw = cell(gpu, "power.draw", "");
  const Cell cap = cell(gpu, "power.limit", "W");
  const Cell util = cell(gpu, "utilization.gpu", "%");
  const Cell used = cell(gpu, "memory.used", "");
  const Cell total = cell(gpu, "memory.total", "");
  std::string memory = used.text + "/" + total.text;
  // One "root" instead of "root/root" when both halves are missing for the same reason.
  if (used.text == "root" && total.text == "root") memory = "root";
  // An unknown or zero total gives an empty bar rather than a division by zero.
  const double memory_fraction =
      used.known && total.known && total.value > 0 ? used.value / total.value : 0;
  return fit(name_of(gpu), widths.name) + " " + fit_right(temp.text, kTempWidth) + " " +
         fit_right(draw.text + "/" + cap.text, kPowerWidth) + " " +
         fit_right(cell(gpu, "fan.speed", "").text, kNumberWidth) + " " +
         fit_right(cell(gpu, "clocks.gr", "").text, kNumberWidth) + " " +
         fit_right(cell(gpu, "clocks.mem", "").text, kNumberWidth) + " " +
         bar(util.known ? util.value / 100 : 0, util.text, widths.util) + " " +
         bar(memory_fraction, memory, widths.memory);
}

// The part of a list in view: `count` rows from *first, moved so that the
// selected row is among them.
void scroll_to(size_t selected, size_t count, size_t total, size_t* first) {
  // With no rows in view the second test below would push *first past the selection, so the
  // position is left as it was.
  if (count == 0) return;
  if (selected < *first) *first = selected;
  // Moves just far enough to make the selected row the last one in view: selected 7 with 5 rows
  // from 0 gives first 3, rows 3 to 7.
  if (selected >= *first + count) *first = selected + 1 - count;
  // After the list has shrunk or the window has grown, moves back so that no rows stay empty while
  // earlier ones are hidden.
  if (*first + count > total) *first = total > count ? total - count : 0;
}

// How the rows below the title are shared: GPU rows (as many for their
// graphs, each `graph_height` tall) and process rows, under three headings.
struct Layout {
  size_t gpus = 0;
  size_t graph_height = 1;
  size_t processes = 0;
};

// Splits the body, the screen without title and help line. For 22 rows, one GPU and one process
// row: room is 19, the GPU takes 1, its graph grows to 8, and the processes get 10; with three
// headings that is 22 again.
Layout layout(size_t body, size_t gpu_count, size_t process_rows) {
  constexpr size_t kHeadings = 3, kLeastProcesses = 2;
  Layout out;
  // Too short for all three parts: the rows after the first heading go to the GPUs. The other
  // parts are still added by build, and add drops what does not fit.
  if (body <= kHeadings + 2) {
    out.gpus = std::min<size_t>(gpu_count, body > 1 ? body - 1 : 0);
    return out;
  }
  const size_t room = body - kHeadings;
  // Each GPU needs two rows, its own and at least one of graph, hence the half. At least one GPU
  // stays in view even when that leaves fewer than two rows for processes.
  out.gpus = std::min(gpu_count, std::max<size_t>(1, (room - kLeastProcesses) / 2));
  const size_t left = room - 2 * out.gpus;
  // Room for the processes there are and one more, before the graphs grow.
  const size_t wanted = std::max(kLeastProcesses, std::min<size_t>(process_rows + 1, 6));
  // Every GPU's graph grows by the same whole number of rows; the remainder goes to the processes.
  // The test for zero GPUs guards the division.
  if (out.gpus > 0 && left > wanted) {
    out.graph_height += std::min(kTallestGraph - 1, (left - wanted) / out.gpus);
  }
  out.processes = room - out.gpus - out.gpus * out.graph_height;
  return out;
}

// The block of a graph's cell: level 0 (blank) to 8 (full).
const char* block(int level, bool utf8) {
  static const char* const kBlocks[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
  static const char* const kAscii[] = {" ", ".", ".", "-", "-", "=", "=", "#", "#"};
  // graph_rows relies on this clamp: it passes levels below 0 for rows above the point and above 8
  // for rows that are wholly filled.
  level = std::clamp(level, 0, 8);
  return utf8 ? kBlocks[level] : kAscii[level];
}

// The top of a graph's scale: 100 % for utilisation, else the largest of
// the points (at least 100 C, or the power cap).
double scale_of(const TopGpu& gpu, Graph graph, const std::deque<double>& points) {
  // The largest point is taken over the whole kept history, not only the part drawn. A known power
  // cap is the least top for power; with neither a cap nor a positive point the result is 1, so
  // that graph_rows can divide by it.
  if (graph == Graph::kUtilisation) return 100;
  double top = graph == Graph::kTemperature ? 100 : 0;
  if (graph == Graph::kPower) {
    const Cell cap = cell(gpu.reading, "power.limit", "");
    if (cap.known) top = cap.value;
  }
  for (double point : points) {
    if (!std::isnan(point)) top = std::max(top, point);
  }
  return top > 0 ? top : 1;
}

const char* graph_unit(Graph graph) {
  static const char* const kUnits[] = {"%", "C", "W"};
  return kUnits[static_cast<size_t>(graph)];
}

// The graph of one GPU: `height` rows of the latest points, the newest at
// the right; row 0 is the top.
std::vector<std::string> graph_rows(const TopGpu& gpu, Graph graph, size_t height, size_t width,
                                    bool utf8, bool selected) {
  const std::deque<double>& points = gpu.history[static_cast<size_t>(graph)];
  const double top = scale_of(gpu, graph, points);
  const size_t shown = std::min(points.size(), width);
  std::vector<std::string> rows(height);
  // Padding comes first, so a short history sits against the right edge. It cannot be worked out
  // afterwards from the string's size, as one block may take several bytes.
  for (size_t r = 0; r < height; ++r) rows[r] = std::string(width - shown, ' ');
  for (size_t i = points.size() - shown; i < points.size(); ++i) {
    const double point = points[i];
    // The column's height in eighths of a row. A point of 75 with top 100 and height 2 gives 12:
    // the bottom row gets 12, drawn full, and the top row 12 - 8 = 4, a half block. A positive
    // point gets at least 1, while a missing one stays blank like zero.
    const int eighths =
        std::isnan(point)
            ? 0
            : std::max(
                  point > 0 ? 1 : 0,
                  static_cast<int>(std::lround(point / top * static_cast<double>(height) * 8)));
    for (size_t r = 0; r < height; ++r) {
      rows[r] += block(eighths - static_cast<int>(height - 1 - r) * 8, utf8);
    }
  }
  const double latest = points.empty() ? std::nan("") : points.back();
  const std::string value = std::isnan(latest) ? "-" : format("%.0f%s", latest, graph_unit(graph));
  for (size_t r = 0; r < height; ++r) {
    // Only the bottom row carries the label: 5 columns of marker, 5 of value and a space make up
    // kGraphLabelWidth.
    const std::string label = r + 1 == height
                                  ? marker(selected, gpu.reading.index) + fit_right(value, 5) + " "
                                  : std::string(kGraphLabelWidth, ' ');
    rows[r] = label + rows[r];
  }
  return rows;
}

// Empty when the processes were listed, which build takes as nothing to note.
std::string processes_note(const GpuReading& gpu) {
  switch (gpu.processes_reason) {
    case Reason::kNone:
      return "";
    case Reason::kNoPermission:
      return "the processes of GPU " + std::to_string(gpu.index) + " need root";
    case Reason::kTimeout:
      return "GPU " + std::to_string(gpu.index) + " did not answer: its processes are not known";
    case Reason::kNotSupported:
      return "GPU " + std::to_string(gpu.index) + " does not list its processes";
    default:
      return "the processes of GPU " + std::to_string(gpu.index) + " could not be read";
  }
}

// The columns match the heading text in add_processes and must change with it. The memory is in
// bytes and borrows the scaling of the memory.used field.
std::string process_row(const TopProcess& process, bool selected, size_t cols) {
  const std::string memory = display_number(field("memory.used"), process.gpu_memory) + "MiB";
  const std::string left = std::string(selected ? ">" : " ") +
                           fit_right(std::to_string(process.pid), 7) + " " + fit(process.user, 10) +
                           " " + fit_right(std::to_string(process.gpu), 3) + " " +
                           fit_right(memory, 10) + "  ";
  return left + fit(process.name, cols > left.size() ? cols - left.size() : 0);
}

// The screen is built top down into `lines`, each line fitted to the width.
class ScreenBuilder {
 public:
  // A size below 1 is raised to 1 before the cast, as a negative int would become a huge size_t.
  // The processes are sorted here, so the selected process is a position in sorted order, not a
  // fixed PID.
  ScreenBuilder(const TopSample& sample, TopView* view, ScreenSize size, bool utf8,
                Clock::time_point now)
      : sample_(sample),
        view_(*view),
        cols_(static_cast<size_t>(std::max(size.cols, 1))),
        rows_(static_cast<size_t>(std::max(size.rows, 1))),
        utf8_(utf8),
        now_(now),
        widths_(bar_widths(cols_)),
        processes_(sorted_processes(sample.processes, view->sort)) {}

  Screen build();

 private:
  // A line of the body: the last row is the help line's.
  void add(const std::string& text, Style style = Style::kNormal) {
    // Lines past the last free row are dropped without notice, so the add_ methods need not count
    // what they write.
    if (lines_.size() + 1 < rows_) lines_.push_back({fit(text, cols_), style});
  }
  void clamp_selection();
  std::string title() const;
  void add_gpus(size_t count);
  void add_graphs(size_t count, size_t height);
  void add_processes(size_t count);
  void add_help();

  const TopSample& sample_;
  TopView& view_;
  // Must stay declared ahead of widths_, which is computed from cols_ during initialisation.
  const size_t cols_, rows_;
  const bool utf8_;
  const Clock::time_point now_;
  const BarWidths widths_;
  const std::vector<TopProcess> processes_;
  std::vector<std::string> notes_;  // GPUs whose processes are not listed
  Screen lines_;
};

// The keys move the selection down without an upper limit, and lists can shrink between samples,
// so this has to run before anything uses the positions. Empty lists are handled apart because
// size - 1 would wrap.
void ScreenBuilder::clamp_selection() {
  const size_t gpus = sample_.gpus.size();
  view_.gpu = gpus ? std::min(view_.gpu, gpus - 1) : 0;
  view_.process = processes_.empty() ? 0 : std::min(view_.process, processes_.size() - 1);
  // A pane without rows cannot keep the focus, so Tab has no lasting effect while no process is
  // listed.
  if (processes_.empty()) view_.pane = Pane::kGpus;
}

std::string ScreenBuilder::title() const {
  std::string text = "qvnsmi top  every " + seconds_text(sample_.interval) +
                     "  graph: " + graph_name(view_.graph) + "  sort: " + sort_name(view_.sort);
  const bool root = std::any_of(sample_.gpus.begin(), sample_.gpus.end(),
                                [](const TopGpu& gpu) { return needs_root(gpu.reading); });
  if (root) text += "  root: needs root";
  return text;
}

void ScreenBuilder::add_gpus(size_t count) {
  const size_t total = sample_.gpus.size();
  // Must come before the heading, which prints the range in view, and before add_graphs, which
  // starts from the same first_gpu so that graphs and rows show the same GPUs.
  scroll_to(view_.gpu, count, total, &view_.first_gpu);
  std::string heading = gpu_heading(widths_);
  if (count < total) {
    // The last 16 columns of the heading give way to the range, such as "GPUs 2-4 of 8", only when
    // some GPUs are out of view.
    heading = fit(heading, cols_ > 16 ? cols_ - 16 : 0) +
              fit_right(format("GPUs %zu-%zu of %zu", view_.first_gpu + 1, view_.first_gpu + count,
                               total),
                        std::min<size_t>(cols_, 16));
  }
  add(heading, Style::kHeading);
  for (size_t i = view_.first_gpu; i < view_.first_gpu + count && i < total; ++i) {
    const TopGpu& gpu = sample_.gpus[i];
    const bool selected = i == view_.gpu;
    const std::string row = gpu.reading.timed_out
                                ? timed_out_row(gpu, widths_, sample_.interval, now_)
                                : gpu_row(gpu.reading, widths_);
    // The marker stays on the selected GPU whichever pane has the focus; only the highlight
    // follows the focus.
    add(marker(selected, gpu.reading.index) + row,
        selected && view_.pane == Pane::kGpus ? Style::kSelected : Style::kNormal);
  }
}

void ScreenBuilder::add_graphs(size_t count, size_t height) {
  // One column stays free at the right, so 80 columns show 68 points, one per reading.
  const size_t width = cols_ > kGraphLabelWidth + 1 ? cols_ - kGraphLabelWidth - 1 : 1;
  add(format(" History of %s (%s), the last %zu readings every %s", graph_name(view_.graph),
             graph_unit(view_.graph), width, seconds_text(sample_.interval).c_str()),
      Style::kHeading);
  for (size_t i = view_.first_gpu; i < view_.first_gpu + count && i < sample_.gpus.size(); ++i) {
    for (const std::string& row :
         graph_rows(sample_.gpus[i], view_.graph, height, width, utf8_, i == view_.gpu)) {
      add(row);
    }
  }
}

void ScreenBuilder::add_processes(size_t count) {
  add("     PID USER       GPU     MEMORY  NAME", Style::kHeading);
  if (count == 0) return;
  // Notes have their rows set aside first: 10 rows and 2 notes leave 8 for processes. When the
  // notes would take everything, one process row is still kept, and add cuts the notes that no
  // longer fit.
  const size_t listed =
      std::min(processes_.size(), count > notes_.size() ? count - notes_.size() : 1);
  scroll_to(view_.process, listed, processes_.size(), &view_.first_process);
  for (size_t i = view_.first_process; i < view_.first_process + listed && i < processes_.size();
       ++i) {
    const bool selected = i == view_.process && view_.pane == Pane::kProcesses;
    add(process_row(processes_[i], selected, cols_), selected ? Style::kSelected : Style::kNormal);
  }
  for (const std::string& note : notes_) add("        - " + note);
  // Said only when every GPU listed its processes; with a note present, the absence of rows proves
  // nothing.
  if (processes_.empty() && notes_.empty()) add("  No running processes found");
}

// Takes the place of the whole body. With title and help line it needs 13 rows; on fewer, the last
// lines are dropped.
void ScreenBuilder::add_help() {
  static const char* const kHelp[] = {
      " Keys",
      "  q, Ctrl-C         quit",
      "  Up/Down, j/k      select a GPU, or a process after Tab",
      "  Tab, Left/Right   move between the GPUs and the processes",
      "  s                 sort the processes by memory, PID or name",
      "  g                 graph utilisation, temperature or power",
      "  +, -              a longer or a shorter interval (at least 0.1 s)",
      "  h                 this help; h again goes back",
      "",
      " A value marked root needs root. A GPU that does not answer within the",
      " interval is marked so, and shown again when it answers.",
  };
  for (const char* line : kHelp) add(line);
}

Screen ScreenBuilder::build() {
  clamp_selection();
  // The notes are collected before the layout because they count as process rows in it.
  for (const TopGpu& gpu : sample_.gpus) {
    const std::string note = processes_note(gpu.reading);
    if (!note.empty()) notes_.push_back(note);
  }
  add(title(), Style::kTitle);
  const size_t body = rows_ > 2 ? rows_ - 2 : 0;
  if (view_.help) {
    add_help();
  } else if (sample_.number == 0) {
    add(" Reading the GPUs...");
  } else {
    // At least 1, for the line that says there are no processes.
    const size_t process_rows = std::max<size_t>(1, processes_.size() + notes_.size());
    const Layout shares = layout(body, sample_.gpus.size(), process_rows);
    add_gpus(shares.gpus);
    add_graphs(shares.gpus, shares.graph_height);
    add_processes(shares.processes);
  }
  while (lines_.size() + 1 < rows_) add("");
  // Pushed directly, since add refuses the last row. The loop before it has filled the gap, so
  // this line is at the bottom and the result has exactly rows_ lines.
  lines_.push_back({fit(kHelpLine, cols_), Style::kHeading});
  return lines_;
}

}  // namespace

// The builder keeps references to the sample and the view, so it lives only for this one call.
Screen build_screen(const TopSample& sample, TopView* view, ScreenSize size, bool utf8,
                    Clock::time_point now) {
  return ScreenBuilder(sample, view, size, utf8, now).build();
}

std::vector<TopProcess> sorted_processes(const std::vector<TopProcess>& processes,
                                         ProcessSort sort) {
  std::vector<TopProcess> sorted = processes;
  // Stable, so entries equal in all the compared values keep the order in which they were listed
  // and do not swap places between redraws.
  std::stable_sort(sorted.begin(), sorted.end(), [sort](const TopProcess& a, const TopProcess& b) {
    switch (sort) {
      case ProcessSort::kMemory:
        // Only the memory is swapped between the two sides, which puts the largest first while GPU
        // and PID still ascend: 500 on GPU 1 comes before 200 on GPU 0, and equal sizes go by GPU,
        // then PID.
        return std::tie(b.gpu_memory, a.gpu, a.pid) < std::tie(a.gpu_memory, b.gpu, b.pid);
      case ProcessSort::kName:
        return std::tie(a.name, a.gpu, a.pid) < std::tie(b.name, b.gpu, b.pid);
      default:
        return std::tie(a.pid, a.gpu) < std::tie(b.pid, b.gpu);
    }
  });
  return sorted;
}

// Indexed by the enum's value, so the names must keep its order; graph_name and graph_unit depend
// on Graph in the same way.
const char* sort_name(ProcessSort sort) {
  static const char* const kNames[] = {"memory", "PID", "name"};
  return kNames[static_cast<size_t>(sort)];
}

const char* graph_name(Graph graph) {
  static const char* const kNames[] = {"utilisation", "temperature", "power"};
  return kNames[static_cast<size_t>(graph)];
}

namespace {

// Steps through a text's characters: the bytes of each and its width. A
// byte that the locale does not decode counts as one column of its own.
template <typename Visit>
void each_character(std::string_view text, Visit visit) {
  std::mbstate_t state{};
  size_t at = 0;
  while (at < text.size()) {
    wchar_t wide = 0;
    size_t length = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
    int width = 1;
    // Invalid bytes, a sequence cut off by the end of the text, and a NUL, for which mbrtowc
    // returns 0. Each advances by one byte, without which a NUL would loop forever; the state is
    // reset because a failed conversion leaves it unusable.
    if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2) || length == 0) {
      length = 1;
      state = std::mbstate_t{};
    } else {
      width = wcwidth(wide);
      // wcwidth gives -1 for a character that is not printable. A width of 0, as for combining
      // marks, is kept.
      if (width < 0) width = 1;
    }
    if (!visit(text.substr(at, length), static_cast<size_t>(width))) return;
    at += length;
  }
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  each_character(text, [&](std::string_view, size_t columns) {
    width += columns;
    return true;
  });
  return width;
}

// Returns exactly width columns, though possibly more bytes. A two-column character that would
// cross the edge is left out whole: with 4 of 5 columns used, it is replaced by one space.
std::string fit(std::string_view text, size_t width) {
  std::string out;
  size_t used = 0;
  each_character(text, [&](std::string_view character, size_t columns) {
    if (used + columns > width) return false;
    out.append(character);
    used += columns;
    return true;
  });
  return out + std::string(width - used, ' ');
}

std::string fit_right(std::string_view text, size_t width) {
  const size_t length = display_width(text);
  // A text that is too long loses its end, not its start, the same as in fit.
  if (length >= width) return fit(text, width);
  return std::string(width - length, ' ') + std::string(text);
}

}  // namespace qvnsmi
