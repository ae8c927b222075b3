#include "top_terminal.h"

#include <dlfcn.h>
#include <langinfo.h>
#include <ncurses.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

// The function, not the macro that writes the window's fields: it is
// called through the loaded library like the others.
#undef wattrset

namespace qvnsmi {
namespace {

// ncurses is loaded when top starts, not linked: linked, its two libraries
// and their five hundred relocations would be loaded by every qvnsmi run,
// about 6 % of a summary's time, for a view that few runs open. The
// functions are ncurses' own declarations, so a call through this table is
// checked as a direct call would be; only the window, line and column
// variables are reached through their addresses.
constexpr char kCursesLibrary[] = QVNSMI_CURSES_LIBRARY;

struct Curses {
  decltype(&::set_escdelay) set_escdelay;
  decltype(&::newterm) newterm;
  decltype(&::raw) raw;
  decltype(&::noecho) noecho;
  decltype(&::keypad) keypad;
  decltype(&::curs_set) curs_set;
  decltype(&::endwin) endwin;
  decltype(&::delscreen) delscreen;
  decltype(&::werase) werase;
  decltype(&::wattrset) wattrset;
  decltype(&::wmove) wmove;
  decltype(&::waddnstr) waddnstr;
  decltype(&::wrefresh) wrefresh;
  decltype(&::wtimeout) wtimeout;
  decltype(&::wgetch) wgetch;
  WINDOW** stdscr;
  int* lines;
  int* cols;
};

template <typename Pointer>
bool find(void* library, const char* name, Pointer* into, std::string* error) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    *error = std::string(kCursesLibrary) + " has no " + name;
    return false;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym answers an untyped address
  *into = reinterpret_cast<Pointer>(symbol);
  return true;
}

bool find_all(void* library, Curses* c, std::string* error) {
  return find(library, "set_escdelay", &c->set_escdelay, error) &&
         find(library, "newterm", &c->newterm, error) && find(library, "raw", &c->raw, error) &&
         find(library, "noecho", &c->noecho, error) && find(library, "keypad", &c->keypad, error) &&
         find(library, "curs_set", &c->curs_set, error) &&
         find(library, "endwin", &c->endwin, error) &&
         find(library, "delscreen", &c->delscreen, error) &&
         find(library, "werase", &c->werase, error) &&
         find(library, "wattrset", &c->wattrset, error) &&
         find(library, "wmove", &c->wmove, error) &&
         find(library, "waddnstr", &c->waddnstr, error) &&
         find(library, "wrefresh", &c->wrefresh, error) &&
         find(library, "wtimeout", &c->wtimeout, error) &&
         find(library, "wgetch", &c->wgetch, error) && find(library, "stdscr", &c->stdscr, error) &&
         find(library, "LINES", &c->lines, error) && find(library, "COLS", &c->cols, error);
}

// The library, loaded once and kept for the process's life; null when it
// cannot be, with the loader's reason.
const Curses* curses(std::string* why = nullptr) {
  static std::string error;
  static const Curses* loaded = []() -> const Curses* {
    void* library = dlopen(kCursesLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      error = reason != nullptr ? reason : kCursesLibrary;
      return nullptr;
    }
    static Curses table;
    return find_all(library, &table, &error) ? &table : nullptr;
  }();
  if (why != nullptr) *why = error;
  return loaded;
}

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

bool load_terminal_library(std::string* error) {
  return curses(error) != nullptr;
}

bool Terminal::open() {
  if (tcgetattr(STDIN_FILENO, &g_saved_settings) == 0) g_have_saved_settings = 1;
  set_fatal_handlers(true);
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  const Curses& c = *curses();
  c.set_escdelay(25);  // Escape-prefixed keys (the arrows) come whole at once
  // newterm, unlike initscr, answers an unknown terminal instead of ending
  // the program.
  screen_ = c.newterm(nullptr, stdout, stdin);
  if (!screen_) {
    set_fatal_handlers(false);
    g_have_saved_settings = 0;
    return false;
  }
  c.raw();  // Ctrl-C is a key here, not a signal to every process of the terminal
  c.noecho();
  c.keypad(*c.stdscr, TRUE);
  c.curs_set(0);
  return true;
}

Terminal::~Terminal() {
  if (!screen_) return;
  const Curses& c = *curses();
  c.endwin();
  c.delscreen(screen_);
  set_fatal_handlers(false);
  g_have_saved_settings = 0;
}

ScreenSize Terminal::size() const {
  const Curses& c = *curses();
  return {*c.lines, *c.cols};
}

void Terminal::draw(const Screen& screen) {
  const Curses& c = *curses();
  WINDOW* window = *c.stdscr;
  const int lines = *c.lines;
  c.werase(window);
  for (size_t row = 0; row < screen.size() && static_cast<int>(row) < lines; ++row) {
    c.wattrset(window, static_cast<int>(attribute_of(screen[row].style)));
    // The bottom right cell is left alone: writing it would scroll the screen.
    const bool last = static_cast<int>(row) + 1 == lines;
    if (c.wmove(window, static_cast<int>(row), 0) == ERR) continue;
    c.waddnstr(window, screen[row].text.c_str(),
               static_cast<int>(screen[row].text.size()) - (last ? 1 : 0));
  }
  c.wattrset(window, A_NORMAL);
  c.wrefresh(window);
}

int Terminal::key(int timeout_ms) {
  const Curses& c = *curses();
  c.wtimeout(*c.stdscr, timeout_ms);
  return c.wgetch(*c.stdscr);
}

}  // namespace qvnsmi
