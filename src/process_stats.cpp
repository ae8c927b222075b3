#include "process_stats.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include "qvnml.h"

namespace qvn {

int statistics_request(int card, void* result, uint32_t size, uint32_t kind) noexcept {
  qvnml_stats_request_t request = {};
  // The request carries the buffer's address as an integer, so the buffer must stay alive during
  // the ioctl.
  request.result_addr = reinterpret_cast<uintptr_t>(result);
  request.result_size = size;
  request.request_kind = kind;
  return ioctl(card, QVNML_STATS_IOCTL, &request);
}

bool ProcessRecords::allocate() noexcept {
  return buffer_.map(kBufferSize);
}

int ProcessRecords::request(int card) noexcept {
  return statistics_request(card, buffer_.get(), kBufferSize, QVNML_STATS_PROCESS_MEMORY);
}

bool ProcessRecords::at(size_t position, ProcessUsage* out) const noexcept {
  if (position >= kRecords) return false;
  qvnml_process_stats_t record;
  memcpy(&record, buffer_.get() + position * sizeof record, sizeof record);
  if (record.pid == 0) return false;
  *out = ProcessUsage{record.pid, record.counter[kAllocGpuMemLma - 1],
                      record.counter[kMemoryTotal - 1]};
  return true;
}

size_t ProcessRecords::listed() const noexcept {
  size_t position = 0;
  ProcessUsage usage{};
  while (at(position, &usage)) ++position;
  return position;
}

bool process_exists(uint32_t pid) noexcept {
  char path[99];
  snprintf(path, sizeof path, "/proc/%u", pid);
  return is_directory(path);
}

}  // namespace qvn
