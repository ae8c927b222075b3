/*
 * Opens a path without blocking and reads it, either with one read into the caller's buffer or to
 * its end into a growing heap buffer. Failures come back as errno values, and the outputs are set
 * only on success. The descriptor and the heap buffer have owners, so early returns release both.
 */
#include "file_read.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qvn {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr size_t kFirstWholeSize = 64 * 1024;

int open_quietly(const char* path, UniqueFd* out_fd) noexcept {
  UniqueFd fd(::open(path, kOpenFlags));
  if (!fd.valid()) return errno;
  *out_fd = std::move(fd);
  return 0;
}

ssize_t read_retrying(int fd, char* out, size_t size) noexcept {
  ssize_t n;
  do {
    n = ::read(fd, out, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// size must be at least 1, as size - 1 would wrap at 0.
int read_once(const char* path, char* out, size_t size, size_t* out_length) noexcept {
  UniqueFd fd;
  if (int err = open_quietly(path, &fd)) return err;
  ssize_t n = read_retrying(fd.get(), out, size - 1);
  if (n < 0) return errno;
  out[n] = '\0';
  *out_length = static_cast<size_t>(n);
  return 0;
}

int read_whole(const char* path, size_t limit, MallocPtr<char>* out_text,
               size_t* out_length) noexcept {
  UniqueFd fd;
  if (int err = open_quietly(path, &fd)) return err;
  MallocPtr<char> text;
  size_t capacity = 0, length = 0;
  while (true) {
    if (length == capacity) {
      // Full with capacity above the limit means at least limit + 1 bytes were read.
      if (capacity > limit) return E2BIG;
      size_t grown = capacity == 0 ? kFirstWholeSize : 2 * capacity;
      // One byte past the limit tells a file of exactly `limit` bytes from a
      // longer one; one more holds the terminator.
      if (grown > limit + 2) grown = limit + 2;
      // realloc disposes of the old block itself, so the owner gives it up unfreed before taking
      // the new one. On failure the old block stays owned by text.
      char* bigger = static_cast<char*>(::realloc(text.get(), grown));
      if (bigger == nullptr) return ENOMEM;
      (void)text.release();
      text.reset(bigger);
      // The byte held back is for the terminator: 65536 allocated gives 65535 to fill.
      capacity = grown - 1;
    }
    ssize_t n = read_retrying(fd.get(), text.get() + length, capacity - length);
    if (n < 0) return errno;
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > limit) return E2BIG;
  text.get()[length] = '\0';
  *out_text = std::move(text);
  *out_length = length;
  return 0;
}

}  // namespace qvn
