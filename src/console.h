// Console lines: the short user-facing lines that operations print. They go
// to standard output unless the caller chose a descriptor or silence with
// qvnml_set_console.
#ifndef QVN_SRC_CONSOLE_H_
#define QVN_SRC_CONSOLE_H_

namespace qvn {

// Where console lines go: kConsoleStdout (through stdio, as by printf), -1
// (nowhere) or a descriptor of the caller's.
constexpr int kConsoleStdout = -2;
void set_console_target(int target) noexcept;

// Prints one console text, formatted as by printf. errno is kept.
void console_printf(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace qvn

#endif  // QVN_SRC_CONSOLE_H_
