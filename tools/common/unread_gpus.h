// The maker's GPUs on the PCI bus beyond what the library reads: it hands
// out at most 16 (the header's "Every GPU"), so a larger machine would
// otherwise lose GPUs without a word. Every tool says so on standard error.
#ifndef QVN_TOOLS_UNREAD_GPUS_H_
#define QVN_TOOLS_UNREAD_GPUS_H_

#include <cstddef>
#include <string>

#include "health_checks.h"  // kLibraryGpuLimit, the most GPUs the library reads

namespace qvntools {

struct GpuCount {
  size_t read = 0;    // the GPUs the library hands out
  size_t listed = 0;  // the maker's display functions on the bus that it could have read
                      // (counted only when the library is at its limit)
  size_t unread = 0;  // listed but beyond the library's limit
};

// Compares the library's GPUs with the bus. In-band the library reads the
// functions that the driver took (bound to qvngpu); out-of-band every one
// on the bus. Unread counts only when the library is at its limit: a GPU
// missing below it is another matter (the driver did not take it).
GpuCount count_gpus(size_t read, bool out_of_band);

// "17 GPUs on the bus, 16 read: 1 not shown (the library reads at most
// 16)", with `not_what` in place of "not shown"; empty when nothing is
// unread.
std::string unread_notice(const GpuCount& count, const char* not_what);

}  // namespace qvntools

#endif  // QVN_TOOLS_UNREAD_GPUS_H_
