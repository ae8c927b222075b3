// The owner of one descriptor of a tool: closed when the owner goes, on
// every path, with errno kept for the caller's report. A caller that must
// know whether the close itself succeeded (a file it wrote) closes early.
#ifndef QVN_TOOLS_COMMON_UNIQUE_FD_H_
#define QVN_TOOLS_COMMON_UNIQUE_FD_H_

#include <unistd.h>

#include <cerrno>

namespace qvntools {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Closes the descriptor now: 0, or -1 with errno set. The descriptor is
  // released either way (a failed close must not be retried).
  int close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

}  // namespace qvntools

#endif  // QVN_TOOLS_COMMON_UNIQUE_FD_H_
