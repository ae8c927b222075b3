/*
 * Reads a file as terminated text, either with one read into the caller's buffer or with repeated
 * reads into a heap buffer that doubles. The growing path needs its first buffer allocated before
 * reading starts, and keeps buffer, counts and error details together in one GrowingText. The
 * whole-file read hands that buffer over only when the last read left room.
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

int open_quietly(const char* path, UniqueFd* out_fd) noexcept {
  UniqueFd fd(::open(path, kOpenFlags));
  if (!fd.valid()) return errno;
  *out_fd = std::move(fd);
  return 0;
}

ssize_t read_retrying(int fd, char* out, size_t size) noexcept {
  ssize_t n = 0;
  do {
    n = ::read(fd, out, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Doubles the buffer, keeping its content; false when it would pass
// kMostGrowingSize or memory is short.
bool double_buffer(GrowingText* text) noexcept {
  const size_t doubled = 2 * text->capacity;
  char* grown = doubled > kMostGrowingSize
                    ? nullptr
                    : static_cast<char*>(::realloc(text->text.get(), doubled));
  if (grown == nullptr) {
    text->refused = doubled;
    return false;
  }
  (void)text->text.release();
  // realloc has already taken over the old block, so ownership was released first; reset would
  // otherwise free it a second time.
  text->text.reset(grown);
  text->capacity = doubled;
  return true;
}

}  // namespace

int read_once(const char* path, char* out, size_t size, size_t* out_length) noexcept {
  UniqueFd fd;
  if (int err = open_quietly(path, &fd)) return err;
  // size must be at least 1: with 0, size - 1 wraps to the largest size_t.
  ssize_t n = read_retrying(fd.get(), out, size - 1);
  if (n < 0) return errno;
  out[n] = '\0';
  *out_length = static_cast<size_t>(n);
  return 0;
}

bool allocate_growing(GrowingText* out) noexcept {
  out->text.reset(static_cast<char*>(::malloc(kFirstGrowingSize)));
  out->capacity = kFirstGrowingSize;
  return out->text != nullptr;
}

GrowingEnd read_growing(int fd, GrowingText* text) noexcept {
  ssize_t n = read_retrying(fd, text->text.get(), text->capacity);
  if (n < 0) {
    text->err = errno;
    return GrowingEnd::kFirstReadFailed;
  }
  text->length = static_cast<size_t>(n);
  GrowingEnd end = GrowingEnd::kWhole;
  // A full read means there may be more: double, and read into the new half.
  while (text->length == text->capacity) {
    if (!double_buffer(text)) return GrowingEnd::kNoRoom;
    // A file of exactly 16384 bytes fills the first buffer; this read then returns 0, and 16384 <
    // 32768 ends the loop.
    ssize_t more =
        read_retrying(fd, text->text.get() + text->length, text->capacity - text->length);
    if (more < 0) {
      text->err = errno;
      end = GrowingEnd::kRereadFailed;
      break;
    }
    text->length += static_cast<size_t>(more);
  }
  // A failed reread also leaves length below capacity, since the doubling came before it.
  text->text.get()[text->length] = '\0';
  return end;
}

int read_whole(const char* path, MallocPtr<char>* out_text) noexcept {
  UniqueFd fd;
  if (int err = open_quietly(path, &fd)) return err;
  GrowingText text;
  if (!allocate_growing(&text)) return ENOMEM;
  switch (read_growing(fd.get(), &text)) {
    case GrowingEnd::kWhole:
      *out_text = std::move(text.text);
      return 0;
    case GrowingEnd::kNoRoom:
      // Twelve doublings take 16384 to 67108864; the next asks for 134217728 and gives E2BIG. A
      // smaller refused size means realloc failed.
      return text.refused > kMostGrowingSize ? E2BIG : ENOMEM;
    case GrowingEnd::kFirstReadFailed:
    case GrowingEnd::kRereadFailed:
      break;
  }
  return text.err;
}

}  // namespace qvn
