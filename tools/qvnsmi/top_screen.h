// top's screen model: what the screen shows for a sample and the state of
// the view (selection, sort, graph, help), as lines of text cut and padded
// to the terminal's width by display width. Built in one place, drawn in
// one place (top_terminal), so that the layout never depends on the
// terminal library.
#ifndef QVNSMI_TOP_SCREEN_H_
#define QVNSMI_TOP_SCREEN_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "top_sampler.h"

namespace qvnsmi {

enum class ProcessSort { kMemory, kPid, kName };
// Where the selection keys act.
enum class Pane { kGpus, kProcesses };

// What the user chose, kept from one screen to the next.
struct TopView {
  Pane pane = Pane::kGpus;
  size_t gpu = 0;      // the selected GPU, by position among those shown
  size_t process = 0;  // the selected process, by position in the sorted list
  ProcessSort sort = ProcessSort::kMemory;
  Graph graph = Graph::kUtilisation;
  bool help = false;
  // The first GPU and process in view: the layout moves them to keep the
  // selection visible.
  size_t first_gpu = 0;
  size_t first_process = 0;
};

enum class Style { kNormal, kTitle, kHeading, kSelected };

struct ScreenLine {
  std::string text;  // exactly the screen's width in display columns
  Style style = Style::kNormal;
};
using Screen = std::vector<ScreenLine>;

struct ScreenSize {
  int rows = 24;
  int cols = 80;
};

// The screen for a sample: at most size.rows lines. Clamps the selection
// to what there is and scrolls the view to it. utf8: the graphs may use
// block characters. now: for the age of a GPU's last answer.
Screen build_screen(const TopSample& sample, TopView* view, ScreenSize size, bool utf8,
                    std::chrono::steady_clock::time_point now);

// The processes in the order of a sort: memory largest first, PID or name
// ascending, ties by GPU and PID.
std::vector<TopProcess> sorted_processes(const std::vector<TopProcess>& processes,
                                         ProcessSort sort);

const char* sort_name(ProcessSort sort);
const char* graph_name(Graph graph);

// The columns a text takes on the terminal (wide characters two, combining
// ones none), in the current locale.
size_t display_width(std::string_view text);
// The text cut or padded with blanks to exactly this display width.
std::string fit(std::string_view text, size_t width);
// The same, the text at the right.
std::string fit_right(std::string_view text, size_t width);

}  // namespace qvnsmi

#endif  // QVNSMI_TOP_SCREEN_H_
