// Small owners that release descriptors, directories, heap buffers,
// mappings and compiled patterns on every path.
#ifndef QVN_SRC_OWNERS_H_
#define QVN_SRC_OWNERS_H_

#include <dirent.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qvn {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; errno is kept so that a caller can still report the error
  // that made it give up.
  void reset() noexcept {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
  void operator()(void* p) const noexcept { ::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Anonymous private memory of a fixed size, unmapped when the owner goes.
// The kernel hands its pages over zero-filled and only once they are
// written, so a large buffer of which a caller uses the start costs no
// zeroing and no memory beyond what is written.
class ZeroPages {
 public:
  ZeroPages() = default;
  ~ZeroPages() { reset(); }
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;

  // False when the mapping cannot be had.
  bool map(size_t size) noexcept {
    reset();
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    base_ = static_cast<unsigned char*>(base);
    size_ = size;
    return true;
  }
  unsigned char* get() const noexcept { return base_; }

 private:
  void reset() noexcept {
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
  }
  unsigned char* base_ = nullptr;
  size_t size_ = 0;
};

// A compiled POSIX pattern, freed when the owner goes.
class CompiledRegex {
 public:
  CompiledRegex() = default;
  ~CompiledRegex() {
    if (compiled_) ::regfree(&regex_);
  }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  // Returns regcomp's result; the pattern is owned only when it is 0.
  int compile(const char* pattern, int flags) noexcept {
    int rc = ::regcomp(&regex_, pattern, flags);
    compiled_ = (rc == 0);
    return rc;
  }
  regex_t* get() noexcept { return &regex_; }

 private:
  regex_t regex_{};
  bool compiled_ = false;
};

// True when the path opens as a directory; the directory is closed again.
inline bool is_directory(const char* path) noexcept {
  return UniqueDir(::opendir(path)) != nullptr;
}

}  // namespace qvn

#endif  // QVN_SRC_OWNERS_H_
