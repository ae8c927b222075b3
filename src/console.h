// Console lines: the short user-facing lines that operations print. They go
// to standard output unless the caller chose a descriptor or silence with
// qvnml_set_console.
#ifndef QVN_SRC_CONSOLE_H_
#define QVN_SRC_CONSOLE_H_

#include <stdint.h>

namespace qvn {

// Where console lines go: kConsoleStdout (through stdio, as by printf), -1
// (nowhere) or a descriptor of the caller's.
constexpr int kConsoleStdout = -2;
void set_console_target(int target) noexcept;

// Prints one console text, formatted as by printf. errno is kept. To a
// descriptor of the caller's that is a pipe or a socket, a text is written
// without waiting for room: one that does not fit is dropped.
void console_printf(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

// Console texts dropped since the library was loaded: not written whole to
// the caller's descriptor (it had no room, or the write failed).
uint64_t dropped_console_lines() noexcept;

}  // namespace qvn

#endif  // QVN_SRC_CONSOLE_H_
