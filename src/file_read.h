// Reads of the driver's files. The quiet ones serve the interface for
// tools: one open, never blocking (a FIFO or a terminal put at a node's path
// is not waited for), no trace event and no console line; their result is
// 0 or the errno of the failed open or read, which each caller turns into
// its own status. The growing read takes a descriptor its caller opened and
// leaves every report of a failure to that caller.
#ifndef QVN_SRC_FILE_READ_H_
#define QVN_SRC_FILE_READ_H_

#include <stddef.h>

#include <cerrno>

#include "owners.h"

namespace qvn {

// The errno of an open that found no file there: a value the driver does
// not provide, where any other error is a failure.
inline bool is_missing_file(int err) noexcept {
  return err == ENOENT || err == ENOTDIR;
}

// The whole text of any sysfs attribute: the kernel shows at most a page,
// and the node reader never reads past it.
constexpr size_t kAttributeSize = 4096;

// One read of up to size - 1 bytes into out[size], terminated after the
// bytes read (*out_length of them). sysfs builds an attribute's text anew
// on each read from the start, so one read gives one consistent value.
int read_once(const char* path, char* out, size_t size, size_t* out_length) noexcept;

// A file that reports no size (debugfs) is read into a buffer that starts
// at kFirstGrowingSize bytes and doubles while the reads fill it; reading
// stops after the first read that leaves room, which always leaves room for
// the terminator.
constexpr size_t kFirstGrowingSize = 16384;
// Far above any real debug dump (tens of kilobytes). A file that fills a
// buffer this large is taken for one that never ends: the buffer is not
// doubled past it, as if memory had run out.
constexpr size_t kMostGrowingSize = size_t{64} << 20;

struct GrowingText {
  MallocPtr<char> text;  // terminated after `length` bytes
  size_t capacity = 0;   // bytes allocated
  size_t length = 0;
  size_t refused = 0;  // the size that the failed enlargement asked for
  int err = 0;         // errno of the read that failed
};

// How a growing read ended.
enum class GrowingEnd {
  kWhole,            // a read left room: the text is the file's
  kFirstReadFailed,  // nothing was read (err)
  kNoRoom,           // a full buffer could not be doubled (refused); no text
  kRereadFailed,     // a later read failed (err): the text is what came before
};

// Allocates the first buffer of kFirstGrowingSize bytes; false when memory
// is short.
bool allocate_growing(GrowingText* out) noexcept;

// Reads from fd's position into the buffer that allocate_growing gave,
// doubling it while the reads fill it. A read interrupted by a signal is
// made again.
GrowingEnd read_growing(int fd, GrowingText* text) noexcept;

// The whole file, read quietly as read_growing reads it; ENOMEM when memory
// ran out and E2BIG when the file fills kMostGrowingSize bytes.
int read_whole(const char* path, MallocPtr<char>* out_text) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_FILE_READ_H_
