#include "trace.h"

#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "owners.h"

namespace qvn {
namespace {

// Where events go. A caller may move the log while other threads trace:
// each event copies the path out under the lock and opens it outside.
class LogSetting {
 public:
  bool set(const char* path) noexcept {
    size_t length = path == nullptr ? 0 : strnlen(path, sizeof path_);
    if (path != nullptr && (path[0] != '/' || length == sizeof path_)) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (path == nullptr) {
      path_[0] = '\0';
    } else {
      memcpy(path_, path, length + 1);
    }
    return true;
  }

  // Copies the path into out_path (PATH_MAX bytes); false when events are off.
  bool get(char* out_path) noexcept {
    std::lock_guard<std::mutex> hold(mutex_);
    if (path_[0] == '\0') return false;
    memcpy(out_path, path_, strlen(path_) + 1);
    return true;
  }

 private:
  std::mutex mutex_;
  char path_[PATH_MAX] = "/tmp/smi.log";  // empty: events are off
};

LogSetting g_log;

// The mode of the last log that was found open to other users and narrowed
// to 0600, until a tool asks (0: none).
std::atomic<unsigned> g_narrowed_mode{0};

constexpr mode_t kOthersBits = 077;  // group and other permissions

// Opens the log for appending, creating it for its owner alone (0600) when
// nothing is there. Only a regular file that the caller owns and that has no
// other name is taken: a hard link planted at the path, or a file another
// user created there first, would hand the caller's events (root's debug
// dump among them) to someone else. A symbolic link is never followed, and
// anything but a regular file is refused without blocking: a FIFO is opened
// without waiting for the other end and refused after the open. The
// descriptor also reads, for checking an event that came out short (see
// take_back); a log that its owner may only write is opened write-only,
// and such an event then stays as it came out.
//
// A log of the caller's that other users may read or write (earlier
// releases created it 0644) is brought to 0600 before anything is appended,
// and *out_narrowed gets the mode it had; one that cannot be narrowed is
// refused. `create` false leaves a missing log missing.
UniqueFd open_log(const char* path, bool create, mode_t* out_narrowed) noexcept {
  const int flags =
      O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
  UniqueFd fd(::open(path, O_RDWR | flags, 0600));
  if (!fd.valid() && errno == EACCES) fd = UniqueFd(::open(path, O_WRONLY | flags, 0600));
  struct stat st = {};
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                     st.st_uid != ::geteuid())) {
    fd.reset();
  }
  *out_narrowed = 0;
  if (fd.valid() && (st.st_mode & kOthersBits) != 0) {
    if (::fchmod(fd.get(), 0600) != 0) {
      fd.reset();
    } else {
      *out_narrowed = st.st_mode & 07777;
      g_narrowed_mode.store(static_cast<unsigned>(*out_narrowed));
    }
  }
  return fd;
}

// "[DBG][2024-05-01 08:03:07.000042][qvnml]src/qvn_smi.cpp(12)-<qvnml_init>: "
int format_prefix(char* out, size_t size, const char* file, int line, const char* func) noexcept {
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local = {};
  char when[30] = "";
  if (::localtime_r(&now.tv_sec, &local) != nullptr) {
    ::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  }
  return ::snprintf(out, size, "[DBG][%s.%06ld][qvnml]%s(%d)-<%s>: ", when, now.tv_nsec / 1000L,
                    file, line, func);
}

// The prefix and message of one event, formatted once into a buffer on the
// stack, which holds every ordinary event. Only a message that does not fit
// there is formatted again, into a heap buffer of exactly its size; the
// texts of megabytes do not come this way at all (see trace_text).
class EventText {
 public:
  [[gnu::format(printf, 5, 0)]] bool format(const char* file, int line, const char* func,
                                            const char* fmt, va_list args) noexcept {
    int prefix = format_prefix(small_, sizeof small_, file, line, func);
    if (prefix < 0) return false;
    size_t prefix_size = std::min(static_cast<size_t>(prefix), sizeof small_ - 1);
    va_list first;
    va_copy(first, args);
    int message = ::vsnprintf(small_ + prefix_size, sizeof small_ - prefix_size, fmt, first);
    va_end(first);
    if (message < 0) return false;
    size_ = prefix_size + static_cast<size_t>(message);
    if (size_ < sizeof small_) return true;
    large_.reset(static_cast<char*>(::malloc(size_ + 1)));
    if (!large_) return false;
    ::memcpy(large_.get(), small_, prefix_size);
    ::vsnprintf(large_.get() + prefix_size, static_cast<size_t>(message) + 1, fmt, args);
    data_ = large_.get();
    return true;
  }
  char* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  char small_[8192];
  MallocPtr<char> large_;
  char* data_ = small_;
  size_t size_ = 0;
};

// A repair waits at most 100 ms for the lock; repairs hold it for a few
// milliseconds at the very most.
constexpr int kRepairLockAttempts = 100;
constexpr long kRepairLockPauseNs = 1000000;

// Takes the log's lock that repairs hold against each other; the lock is
// released when the descriptor closes. Bounded, so that whoever else holds
// a lock on the file cannot stop the caller.
bool lock_for_repair(int fd) noexcept {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // the whole file
  for (int attempt = 0; attempt < kRepairLockAttempts; ++attempt) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    const struct timespec pause = {0, kRepairLockPauseNs};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

// True when the file holds, from offset `at`, the first `size` bytes of the
// parts.
bool file_holds(int fd, off_t at, const struct iovec* parts, int count, size_t size) noexcept {
  char chunk[4096];
  for (int i = 0; i < count && size > 0; ++i) {
    const char* want = static_cast<const char*>(parts[i].iov_base);
    size_t left = std::min(parts[i].iov_len, size);
    size -= left;
    while (left > 0) {
      size_t step = std::min(left, sizeof chunk);
      if (::pread(fd, chunk, step, at) != static_cast<ssize_t>(step) ||
          ::memcmp(chunk, want, step) != 0) {
        return false;
      }
      want += step;
      at += static_cast<off_t>(step);
      left -= step;
    }
  }
  return true;
}

// Takes back the first `written` bytes of an event that the file system cut
// short (it ran out of space inside the event), so that the event is absent
// rather than a line that the next event would continue. The bytes end at
// the descriptor's offset, where the append left it.
//
// Other writers append without any lock and may put whole events behind
// our bytes at any moment; truncating back to where our event began removes
// those with ours, so every event stays whole or absent.
// What must not happen is truncating at an offset that is no longer ours:
// another short event that began before ours, taken back first, removes our
// bytes with its own, and the file may have grown past our offsets again
// since. So repairs hold the log's lock against each other, and each first
// checks that its own bytes still stand where they were written (only a
// repair removes bytes, and none can run meanwhile). When they do not, they
// were removed already and there is nothing to do.
void take_back(int fd, const struct iovec* parts, int count, size_t written) noexcept {
  off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(written)) return;
  off_t start = end - static_cast<off_t>(written);
  if (!lock_for_repair(fd)) return;
  // A failed truncation leaves the partial event; there is no one to tell.
  if (file_holds(fd, start, parts, count, written) && ::ftruncate(fd, start) != 0) return;
}

// One writev puts the whole event at the end of the log, so that events of
// concurrent writers (threads or processes) never interleave.
void append_event(int fd, struct iovec* parts, int count) noexcept {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  ssize_t written = 0;
  do {
    written = ::writev(fd, parts, count);
  } while (written < 0 && errno == EINTR);
  if (written > 0 && static_cast<size_t>(written) < total) {
    take_back(fd, parts, count, static_cast<size_t>(written));
  }
}

// Writes the event of a log just narrowed to 0600, ahead of what comes next.
[[gnu::format(printf, 5, 6)]] void append_formatted(int fd, const char* file, int line,
                                                    const char* func, const char* fmt,
                                                    ...) noexcept {
  EventText event;
  va_list args;
  va_start(args, fmt);
  bool formatted = event.format(file, line, func, fmt, args);
  va_end(args);
  if (!formatted) return;
  static const char kLineEnd[] = "\n";
  struct iovec parts[2] = {{event.data(), event.size()}, {const_cast<char*>(kLineEnd), 1}};
  append_event(fd, parts, 2);
}

void note_narrowed(int fd, const char* path, mode_t mode) noexcept {
  append_formatted(fd, __FILE__, __LINE__, __func__,
                   "trace log %s had mode %04o, open to other users: now 0600", path,
                   static_cast<unsigned>(mode));
}

// Writes the event: prefix and message, then `text` as it stands when it is
// not null, then the line end.
[[gnu::format(printf, 5, 0)]] void write_event(const char* file, int line, const char* func,
                                               const char* text, const char* fmt,
                                               va_list args) noexcept {
  char path[PATH_MAX];
  if (!g_log.get(path)) return;
  mode_t narrowed = 0;
  UniqueFd log = open_log(path, true, &narrowed);
  if (!log.valid()) return;
  if (narrowed != 0) note_narrowed(log.get(), path, narrowed);

  EventText head;
  if (!head.format(file, line, func, fmt, args)) return;
  static const char kLineEnd[] = "\n";
  struct iovec parts[3] = {{head.data(), head.size()},
                           {const_cast<char*>(text), text == nullptr ? 0 : strlen(text)},
                           {const_cast<char*>(kLineEnd), 1}};
  append_event(log.get(), parts, 3);
}

}  // namespace

void trace_event(const char* file, int line, const char* func, const char* fmt, ...) noexcept {
  int saved_errno = errno;
  va_list args;
  va_start(args, fmt);
  write_event(file, line, func, nullptr, fmt, args);
  va_end(args);
  errno = saved_errno;
}

// The format's final "%s" is given "" as its argument (see QVN_TRACE_TEXT),
// so printf forms the message up to the text, which follows as it stands.
void trace_text(const char* file, int line, const char* func, const char* text, const char* fmt,
                ...) noexcept {
  int saved_errno = errno;
  va_list args;
  va_start(args, fmt);
  write_event(file, line, func, text, fmt, args);
  va_end(args);
  errno = saved_errno;
}

// A log already at the new path is checked at once, so that a tool learns
// of a log open to other users before its first event.
bool set_trace_log(const char* path) noexcept {
  if (!g_log.set(path)) return false;
  if (path == nullptr) return true;
  int saved_errno = errno;
  mode_t narrowed = 0;
  UniqueFd log = open_log(path, false, &narrowed);
  if (log.valid() && narrowed != 0) note_narrowed(log.get(), path, narrowed);
  errno = saved_errno;
  return true;
}

unsigned take_narrowed_log_mode() noexcept {
  return g_narrowed_mode.exchange(0);
}

}  // namespace qvn
