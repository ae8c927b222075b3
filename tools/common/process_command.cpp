#include "process_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "unique_fd.h"

namespace qvntools {
namespace {

// Up to kCommandBytes of /proc/PID/cmdline, or "" when it cannot be read.
std::string read_cmdline(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return "";
  std::string text(kCommandBytes, '\0');
  size_t used = 0;
  while (used < text.size()) {
    const ssize_t got = ::read(file.get(), &text[used], text.size() - used);
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  text.resize(used);
  return text;
}

}  // namespace

std::string process_command(const qvnml_process_info_t& process) {
  std::string command = read_cmdline(process.pid);
  // The arguments end with NUL each: the last is dropped, the others become
  // blanks.
  while (!command.empty() && command.back() == '\0') command.pop_back();
  for (char& c : command) {
    if (c == '\0') c = ' ';
  }
  if (!command.empty()) return command;
  return std::string(process.name, strnlen(process.name, sizeof process.name));
}

}  // namespace qvntools
