// The qvngpu driver's statistics interface as the driver defines it: the
// request on /dev/dri/cardN, its argument, and the records it writes into
// the caller's memory. Written down here on the driver's side, never taken
// from the library's header, so that a wrong constant in the library shows.
#ifndef QVNSIM_DRIVER_ABI_H_
#define QVNSIM_DRIVER_ABI_H_

#include <sys/ioctl.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvnsim {

// A driver-private DRM command: read and write, ioctl type 'd', number
// DRM_COMMAND_BASE (0x40) + 0x0c, with a 16-byte argument.
constexpr uint32_t kDrmCommandBase = 0x40;
constexpr uint32_t kStatisticsNumber = kDrmCommandBase + 0x0c;
constexpr uint32_t kStatisticsArgumentSize = 16;
constexpr unsigned long kStatisticsRequest =
    _IOC(_IOC_READ | _IOC_WRITE, 'd', kStatisticsNumber, kStatisticsArgumentSize);

// The argument, little-endian: where the answer goes, how much room it has,
// and what is asked.
struct StatisticsArgument {
  uint64_t answer_address;
  uint32_t answer_room;
  uint32_t kind;
};
static_assert(sizeof(StatisticsArgument) == kStatisticsArgumentSize, "the driver's argument");

// What a request asks for.
constexpr uint32_t kKindProcessMemory = 1;
constexpr uint32_t kKindGpu = 2;

// The GPU answer: 42 64-bit words (five totals, four rows of nine per-DMOS
// figures, one word the driver keeps for itself).
constexpr size_t kGpuWords = 42;

// One record of the per-process answer: 184 bytes, the records back to
// back, a record of pid 0 (or the end of the caller's room) ending them.
constexpr size_t kProcessCounters = 22;
struct ProcessStatsRecord {
  uint32_t pid;
  uint32_t padding;
  int64_t counters[kProcessCounters];
};
static_assert(sizeof(ProcessStatsRecord) == 184, "the driver's per-process record");

// The per-process counters, by their position in the record (the first
// after the pid is position 0).
inline constexpr std::array<const char*, kProcessCounters> kProcessCounterNames = {
    "MemoryUsageKMalloc",
    "MemoryUsageKMallocMax",
    "MemoryUsageVMalloc",
    "MemoryUsageVMallocMax",
    "MemoryUsageAllocPTMemoryUMA",
    "MemoryUsageAllocPTMemoryUMAMax",
    "MemoryUsageVMapPTUMA",
    "MemoryUsageVMapPTUMAMax",
    "MemoryUsageAllocPTMemoryLMA",
    "MemoryUsageAllocPTMemoryLMAMax",
    "MemoryUsageIORemapPTLMA",
    "MemoryUsageIORemapPTLMAMax",
    "MemoryUsageAllocGPUMemLMA",
    "MemoryUsageAllocGPUMemLMAMax",
    "MemoryUsageAllocGPUMemUMA",
    "MemoryUsageAllocGPUMemUMAMax",
    "MemoryUsageMappedGPUMemUMA/LMA",
    "MemoryUsageMappedGPUMemUMA/LMAMax",
    "MemoryUsageDmaBufImport",
    "MemoryUsageDmaBufImportMax",
    "MemoryUsageTotal",
    "MemoryUsageTotalMax",
};

}  // namespace qvnsim

#endif  // QVNSIM_DRIVER_ABI_H_
