#include "top_terminal.h"

#include <langinfo.h>
#include <ncurses.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace qvnsmi {
namespace {

// The signals that end a program at once; their handler gives the
// terminal back first.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};

// The terminal's settings before ncurses took it, for the fatal signals'
// handler: written before the handler is installed, only read after.
struct termios g_saved_settings;
volatile sig_atomic_t g_have_saved_settings = 0;

// Async-signal-safe: tcsetattr and write only.
void restore_on_fatal_signal(int signal) {
  if (g_have_saved_settings) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_settings);
  static const char kLeave[] = "\033[?1049l\033[?25h";  // normal screen, cursor shown
  ssize_t written = write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
  static_cast<void>(written);
  // The handler was reset on entry (SA_RESETHAND) and the signal is not
  // blocked (SA_NODEFER): this raise ends the program as the signal would.
  raise(signal);
}

void set_fatal_handlers(bool install) {
  struct sigaction action {};
  action.sa_handler = install ? restore_on_fatal_signal : SIG_DFL;
  // sa_flags is an int; glibc's SA_RESETHAND is an unsigned constant.
  // NOLINTNEXTLINE(bugprone-narrowing-conversions): the bit is what the field holds
  action.sa_flags = install ? static_cast<int>(SA_RESETHAND | SA_NODEFER) : 0;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

chtype attribute_of(Style style) {
  switch (style) {
    case Style::kTitle:
      return A_BOLD;
    case Style::kHeading:
      return A_REVERSE;
    case Style::kSelected:
      return A_BOLD | A_REVERSE;
    default:
      return A_NORMAL;
  }
}

}  // namespace

bool have_terminal() {
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

bool Terminal::open() {
  if (tcgetattr(STDIN_FILENO, &g_saved_settings) == 0) g_have_saved_settings = 1;
  set_fatal_handlers(true);
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  set_escdelay(25);  // Escape-prefixed keys (the arrows) come whole at once
  // newterm, unlike initscr, answers an unknown terminal instead of ending
  // the program.
  screen_ = newterm(nullptr, stdout, stdin);
  if (!screen_) {
    set_fatal_handlers(false);
    g_have_saved_settings = 0;
    return false;
  }
  raw();  // Ctrl-C is a key here, not a signal to every process of the terminal
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  return true;
}

Terminal::~Terminal() {
  if (!screen_) return;
  endwin();
  delscreen(screen_);
  set_fatal_handlers(false);
  g_have_saved_settings = 0;
}

ScreenSize Terminal::size() const {
  return {LINES, COLS};
}

void Terminal::draw(const Screen& screen) {
  erase();
  for (size_t row = 0; row < screen.size() && static_cast<int>(row) < LINES; ++row) {
    attrset(attribute_of(screen[row].style));
    // The bottom right cell is left alone: writing it would scroll the screen.
    const bool last = static_cast<int>(row) + 1 == LINES;
    mvaddnstr(static_cast<int>(row), 0, screen[row].text.c_str(),
              static_cast<int>(screen[row].text.size()) - (last ? 1 : 0));
  }
  attrset(A_NORMAL);
  refresh();
}

int Terminal::key(int timeout_ms) {
  timeout(timeout_ms);
  return getch();
}

}  // namespace qvnsmi
