#include "console.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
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

void write_whole(int fd, const char* data, size_t size) noexcept {
  SigpipeHold hold;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) hold.note_broken_pipe();
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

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
      write_whole(target, small, static_cast<size_t>(length));
    } else if (length >= 0) {
      MallocPtr<char> large(static_cast<char*>(malloc(static_cast<size_t>(length) + 1)));
      if (large) {
        vsnprintf(large.get(), static_cast<size_t>(length) + 1, fmt, args);
        write_whole(target, large.get(), static_cast<size_t>(length));
      }
    }
  }
  va_end(args);
  errno = saved_errno;
}

}  // namespace qvn
