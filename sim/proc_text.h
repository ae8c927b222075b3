// A file of /proc read whole without exceptions: a process may end while
// its file is read, and the read then fails with ESRCH, which the standard
// streams turn into a throw.
#ifndef QVNSIM_PROC_TEXT_H_
#define QVNSIM_PROC_TEXT_H_

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "unique_fd.h"

namespace qvnsim {

// The file's text, or "" when it cannot be opened or read.
inline std::string proc_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "";
    if (got == 0) return text;
    text.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace qvnsim

#endif  // QVNSIM_PROC_TEXT_H_
