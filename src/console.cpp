#include "console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "owners.h"

namespace qvn {
namespace {

std::atomic<int> g_console{kConsoleStdout};

// A write to a pipe whose reader has gone must not end the caller's
// process: SIGPIPE is held back in this thread for the write, and one that
// the write raised is taken off again.
class SigpipeHold {
 public:
  SigpipeHold() noexcept {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;
  ~SigpipeHold() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const struct timespec now = {0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void note_broken_pipe() noexcept { raised_ = true; }

 private:
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

std::atomic<uint64_t> g_dropped{0};

// True when the whole text was written. A descriptor opened without
// O_NONBLOCK waits for room; the callers below see that none of theirs can.
bool write_whole(int fd, const char* data, size_t size) noexcept {
  SigpipeHold hold;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) hold.note_broken_pipe();
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A pipe's reader may never drain it, and the caller's descriptor may block
// (its O_NONBLOCK flag is the caller's, shared with every copy of it, so it
// is left alone): the line goes through a descriptor of the same pipe that
// does not block, opened anew, and what does not fit now is not written.
// Where the pipe cannot be opened anew, the line is written only when the
// pipe has room for it.
bool write_to_pipe(int fd, const char* data, size_t size) noexcept {
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  UniqueFd own(::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (own.valid()) return write_whole(own.get(), data, size);
  if (errno == ENXIO) return false;  // no reader at all
  struct pollfd room = {fd, POLLOUT, 0};
  return size <= PIPE_BUF && ::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) &&
         write_whole(fd, data, size);
}

// A socket takes the line without waiting, or not at all.
bool write_to_socket(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One console line to the caller's descriptor; a line that could not be
// written whole is counted as dropped.
void write_line(int fd, const char* data, size_t size) noexcept {
  struct stat st = {};
  bool whole = false;
  if (::fstat(fd, &st) == 0) {
    if (S_ISFIFO(st.st_mode)) {
      whole = write_to_pipe(fd, data, size);
    } else if (S_ISSOCK(st.st_mode)) {
      whole = write_to_socket(fd, data, size);
    } else {
      whole = write_whole(fd, data, size);
    }
  }
  if (!whole) g_dropped.fetch_add(1);
}

}  // namespace

uint64_t dropped_console_lines() noexcept {
  return g_dropped.load();
}

void set_console_target(int target) noexcept {
  g_console.store(target);
}

void console_printf(const char* fmt, ...) noexcept {
  const int target = g_console.load();
  if (target == -1) return;
  int saved_errno = errno;
  va_list args;
  va_start(args, fmt);
  if (target == kConsoleStdout) {
    vprintf(fmt, args);
  } else {
    char small[512];
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(small, sizeof small, fmt, measure);
    va_end(measure);
    if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
      write_line(target, small, static_cast<size_t>(length));
    } else if (length >= 0) {
      MallocPtr<char> large(static_cast<char*>(malloc(static_cast<size_t>(length) + 1)));
      if (large) {
        vsnprintf(large.get(), static_cast<size_t>(length) + 1, fmt, args);
        write_line(target, large.get(), static_cast<size_t>(length));
      } else {
        g_dropped.fetch_add(1);
      }
    }
  }
  va_end(args);
  errno = saved_errno;
}

}  // namespace qvn
