// The command line of a process that uses a GPU, as operators know it:
// the library's process name is the kernel's, cut at 15 characters.
#ifndef QVN_TOOLS_PROCESS_COMMAND_H_
#define QVN_TOOLS_PROCESS_COMMAND_H_

#include <string>

#include "qvnml.h"

namespace qvntools {

// The process's command line from /proc/PID/cmdline, its arguments joined
// by blanks (at most kCommandBytes of it); the library's name when the
// command line is empty or unreadable (a kernel thread, a process gone).
// Bytes as the process gave them: the outputs make them printable.
std::string process_command(const qvnml_process_info_t& process);

// The longest command line read: longer ones are cut there.
constexpr size_t kCommandBytes = 4096;

}  // namespace qvntools

#endif  // QVN_TOOLS_PROCESS_COMMAND_H_
