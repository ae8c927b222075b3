// Quiet reads of the driver's files for the interface for tools: one open,
// never blocking (a FIFO or a terminal put at a node's path is not waited
// for), no trace event and no console line. The result is 0 or the errno of
// the failed open or read, which each caller turns into its own status.
#ifndef QVN_SRC_FILE_READ_H_
#define QVN_SRC_FILE_READ_H_

#include <stddef.h>

#include "owners.h"

namespace qvn {

// Room for the whole text of any sysfs attribute: the kernel shows at most a
// page.
constexpr size_t kAttributeSize = 4096;

// One read of up to size - 1 bytes into out[size], terminated after the
// bytes read (*out_length of them). sysfs builds an attribute's text anew
// on each read from the start, so one read gives one consistent value.
int read_once(const char* path, char* out, size_t size, size_t* out_length) noexcept;

// The whole file, read to its end into a buffer of its own and terminated;
// E2BIG when it holds more than `limit` bytes. debugfs files report no size,
// so the buffer grows as the reads fill it.
int read_whole(const char* path, size_t limit, MallocPtr<char>* out_text,
               size_t* out_length) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_FILE_READ_H_
