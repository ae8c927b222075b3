// top's terminal, through ncurses (wide characters): set up full-screen,
// the screen model drawn in one place, keys read with a timeout, and the
// terminal restored on every way out. A fatal signal cannot go through
// ncurses (it is not async-signal-safe): its handler restores the saved
// terminal settings and writes the sequences that leave the alternate
// screen and show the cursor with write(2), then raises the signal again.
#ifndef QVNSMI_TOP_TERMINAL_H_
#define QVNSMI_TOP_TERMINAL_H_

#include <string>

#include "top_screen.h"

// ncurses' screen, kept out of this header (its macros are many).
struct screen;

namespace qvnsmi {

// Whether standard input and output are a terminal, as top needs.
bool have_terminal();

// Loads the terminal library (ncurses, which top alone uses); false, with
// the loader's reason, when it cannot be.
bool load_terminal_library(std::string* error);

class Terminal {
 public:
  Terminal() = default;
  // Gives the terminal back as it was found, when open() took it.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Takes the terminal (standard input and output) full-screen; the
  // locale's character type must be set first. False when the terminal
  // type ($TERM) is not known.
  bool open();
  ScreenSize size() const;
  // Whether the terminal shows UTF-8 (the graphs' block characters).
  bool utf8() const { return utf8_; }
  void draw(const Screen& screen);
  // The next key, waiting at most this long: ncurses' code (KEY_RESIZE
  // when the terminal changed its size), or -1 when none came.
  int key(int timeout_ms);

 private:
  struct screen* screen_ = nullptr;
  bool utf8_ = false;
};

}  // namespace qvnsmi

#endif  // QVNSMI_TOP_TERMINAL_H_
