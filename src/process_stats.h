// The driver's per-process statistics: the request on a GPU's DRM node and
// the walk over the records it answers with. The query's ranking and the
// process listing both read them this way.
#ifndef QVN_SRC_PROCESS_STATS_H_
#define QVN_SRC_PROCESS_STATS_H_

#include <stddef.h>
#include <stdint.h>

#include "owners.h"
#include "qvnml.h"

namespace qvn {

// Indexes into meminfo of the two counters the library uses; counter k of a
// record is at counter[k - 1].
constexpr int kAllocGpuMemLma = 13;
constexpr int kMemoryTotal = 21;

// The driver-private statistics request on an open DRM node; the ioctl's
// result.
int statistics_request(int card, void* result, uint32_t size, uint32_t kind) noexcept;

// One record of the list, the counters that the library uses.
struct ProcessUsage {
  uint32_t pid;
  int64_t gpu_memory;    // MemoryUsageAllocGPUMemLMA
  int64_t total_memory;  // MemoryUsageTotal
};

// The per-process answer of the driver, in a zero-filled buffer of its own:
// pages of the kernel's rather than the heap's, so that the megabyte the
// driver asks room for is neither zeroed by the library nor backed by memory
// beyond the records the driver writes (nothing at all when the request
// fails), and goes back to the kernel when the call ends.
class ProcessRecords {
 public:
  static constexpr uint32_t kBufferSize = 1000000;
  // The whole records that the buffer holds.
  static constexpr size_t kRecords = kBufferSize / sizeof(qvnml_process_stats_t);

  // False when the buffer cannot be had.
  bool allocate() noexcept;
  // Asks the driver through the node; the request's result (0 on success).
  // An invalid descriptor makes the request fail.
  int request(int card) noexcept;
  // The record at `position`; false at the list's end: a zero pid, or past
  // the buffer's last whole record.
  bool at(size_t position, ProcessUsage* out) const noexcept;
  // The number of records up to the list's end.
  size_t listed() const noexcept;

 private:
  ZeroPages buffer_;
};

// True while the process exists: its /proc directory opens.
bool process_exists(uint32_t pid) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_PROCESS_STATS_H_
