#include "trace.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "owners.h"

namespace qvn {
namespace {

constexpr char kLogPath[] = "/tmp/smi.log";

// Opens the log for appending, creating it (rw for everyone, narrowed by
// the umask) when nothing is there. A symbolic link is never followed, and
// anything but a regular file is refused without blocking: a FIFO without
// reader fails at once, one with a reader is refused after the open.
UniqueFd open_log() noexcept {
  UniqueFd fd(::open(kLogPath,
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     0666));
  struct stat st;
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

// "[DBG][2024-05-01 08:03:07.000042][qvnml]src/qvn_smi.cpp(12)-<qvnml_init>: "
int format_prefix(char* out, size_t size, const char* file, int line, const char* func) noexcept {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  char when[30] = "";
  if (::localtime_r(&now.tv_sec, &local) != nullptr) {
    ::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  }
  return ::snprintf(out, size, "[DBG][%s.%06ld][qvnml]%s(%d)-<%s>: ", when, now.tv_nsec / 1000L,
                    file, line, func);
}

// The whole event goes out in one write, so that lines of concurrent
// writers never tear; the loop only continues a write the kernel cut short.
void write_all(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void write_event(const char* file, int line, const char* func, const char* fmt,
                 va_list args) noexcept {
  UniqueFd log = open_log();
  if (!log.valid()) return;

  char prefix[512];
  int prefix_len = format_prefix(prefix, sizeof prefix, file, line, func);
  if (prefix_len < 0) return;
  if (static_cast<size_t>(prefix_len) >= sizeof prefix) prefix_len = sizeof prefix - 1;

  va_list measure;
  va_copy(measure, args);
  int message_len = ::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (message_len < 0) return;

  // Most events fit on the stack; a debug dump of tens of kilobytes does not.
  size_t total = static_cast<size_t>(prefix_len) + static_cast<size_t>(message_len) + 1;
  char small[2048];
  MallocPtr<char> large;
  char* line_buf = small;
  if (total + 1 > sizeof small) {
    large.reset(static_cast<char*>(::malloc(total + 1)));
    if (!large) return;
    line_buf = large.get();
  }
  ::memcpy(line_buf, prefix, static_cast<size_t>(prefix_len));
  ::vsnprintf(line_buf + prefix_len, static_cast<size_t>(message_len) + 1, fmt, args);
  line_buf[total - 1] = '\n';
  write_all(log.get(), line_buf, total);
}

}  // namespace

void trace_event(const char* file, int line, const char* func, const char* fmt, ...) noexcept {
  int saved_errno = errno;
  va_list args;
  va_start(args, fmt);
  write_event(file, line, func, fmt, args);
  va_end(args);
  errno = saved_errno;
}

}  // namespace qvn
