#include "top.h"

#include <ncurses.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>

#include "exit_status.h"
#include "top_sampler.h"
#include "top_screen.h"
#include "top_terminal.h"

namespace qvnsmi {
namespace {

// How often the keys and the stop signals are looked at, and the screen
// redrawn when a sample came: the view answers within this time whatever
// the GPUs do.
constexpr int kKeyWaitMs = 100;

// How long the end waits for the reads under way.
constexpr std::chrono::milliseconds kReadsEndWithin{250};

// The intervals that + and - step through.
constexpr double kIntervals[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 30, 60};

// The signals that end the view cleanly, through ncurses.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  return set;
}

bool stop_signal_pending(const sigset_t& signals) {
  const timespec none = {0, 0};
  return sigtimedwait(&signals, nullptr, &none) > 0;
}

double next_interval(double interval, bool longer) {
  if (longer) {
    for (double step : kIntervals) {
      if (step > interval + 1e-9) return step;
    }
    return interval;
  }
  for (auto step = std::rbegin(kIntervals); step != std::rend(kIntervals); ++step) {
    if (*step < interval - 1e-9) return *step;
  }
  return interval;
}

template <typename Enum>
Enum next_of(Enum value, int count) {
  return static_cast<Enum>((static_cast<int>(value) + 1) % count);
}

// Moves the selection of the pane in focus one row up or down; the screen
// model keeps it within what there is.
void move_selection(TopView* view, int step) {
  size_t& selected = view->pane == Pane::kGpus ? view->gpu : view->process;
  if (step < 0 && selected == 0) return;
  selected = static_cast<size_t>(static_cast<long>(selected) + step);
}

enum class KeyResult { kHandled, kQuit, kIgnored };

KeyResult handle_key(int key, TopView* view, TopSampler* sampler) {
  switch (key) {
    case 'q':
    case 'Q':
    case 3:  // Ctrl-C, read as a key in raw mode
      return KeyResult::kQuit;
    case KEY_UP:
    case 'k':
      move_selection(view, -1);
      break;
    case KEY_DOWN:
    case 'j':
      move_selection(view, 1);
      break;
    case '\t':
    case KEY_LEFT:
    case KEY_RIGHT:
      view->pane = view->pane == Pane::kGpus ? Pane::kProcesses : Pane::kGpus;
      break;
    case 's':
      view->sort = next_of(view->sort, 3);
      view->process = 0;
      break;
    case 'g':
      view->graph = next_of(view->graph, static_cast<int>(kGraphs));
      break;
    case '+':
    case '-':
      sampler->set_interval(next_interval(sampler->interval(), key == '+'));
      break;
    case 'h':
    case '?':
      view->help = !view->help;
      break;
    case KEY_RESIZE:
      break;
    default:
      return KeyResult::kIgnored;
  }
  return KeyResult::kHandled;
}

// Draws a screen for every new sample and after every key, until a quit
// key or a stop signal.
void show(Terminal* terminal, TopSampler* sampler, const sigset_t& signals) {
  TopView view;
  uint64_t drawn = UINT64_MAX;
  bool changed = true;
  while (!stop_signal_pending(signals)) {
    std::shared_ptr<const TopSample> sample = sampler->latest();
    if (changed || sample->number != drawn) {
      terminal->draw(build_screen(*sample, &view, terminal->size(), terminal->utf8(),
                                  std::chrono::steady_clock::now()));
      drawn = sample->number;
    }
    const KeyResult result = handle_key(terminal->key(kKeyWaitMs), &view, sampler);
    if (result == KeyResult::kQuit) return;
    changed = result == KeyResult::kHandled;
  }
}

}  // namespace

int check_top_terminal() {
  if (!have_terminal()) {
    fputs("qvnsmi: top needs a terminal: its standard input and output must be one\n", stderr);
    return kExitUsage;
  }
  std::string error;
  if (!load_terminal_library(&error)) {
    fprintf(stderr, "qvnsmi: top cannot load the terminal library: %s\n", error.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int run_top(const std::vector<qvntools::GpuRef>& gpus, double interval) {
  std::setlocale(LC_CTYPE, "");  // names and the graphs' blocks in the terminal's encoding
  // The stop signals are blocked in every thread and taken by the view's
  // loop; SIGWINCH is for ncurses' handler on this thread only, so the
  // sampler and its workers start with it blocked too.
  const sigset_t signals = stop_signals();
  sigset_t blocked = signals, old_mask;
  sigaddset(&blocked, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  auto sampler = std::make_unique<TopSampler>(gpus, interval);
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  pthread_sigmask(SIG_UNBLOCK, &winch, nullptr);
  int status = kExitOk;
  {
    Terminal terminal;
    if (terminal.open()) {
      show(&terminal, sampler.get(), signals);
    } else {
      const char* type = getenv("TERM");
      fprintf(stderr, "qvnsmi: top cannot draw on this terminal (TERM=%s)\n", type ? type : "");
      status = kExitFailed;
    }
  }
  sampler->stop();
  // A read under way on a GPU that answers ends within this; one that hangs
  // is not waited for.
  if (!sampler->idle_within(kReadsEndWithin)) {
    // A worker inside the library must never meet qvnml_shutdown nor the
    // static objects' destruction: end here, the terminal already restored.
    fflush(stdout);
    _exit(status);
  }
  sampler.reset();
  // A second stop signal has done its work too: taken before the mask goes
  // back, so that it ends nothing.
  while (stop_signal_pending(signals)) {
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return status;
}

}  // namespace qvnsmi
