// The aggregate query: every reading of a GPU at once, the driver's GPU
// statistics, and the five processes that use the most GPU memory.
#include "qvnml.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "owners.h"
#include "process_stats.h"
#include "text.h"
#include "trace.h"

const char* const meminfo[23] = {
    "PID",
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

namespace {

// Every GPU's statistics come from the first card's node.
constexpr char kCardNode[] = "/dev/dri/card0";
constexpr uint32_t kGpuStatsSize = 0x7fffffff;  // as the driver expects it
constexpr int kCandidates = 30;
constexpr int kRanked = 5;
using qvn::kAllocGpuMemLma;
using qvn::kMemoryTotal;

// Low 32 bits as a signed number, as the statistics traces print them.
int low32(uint64_t value) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// A text reading goes through a zero-filled buffer wide enough for any
// reading's node, then into the record's narrower field.
template <size_t kWidth>
void read_text(qvnml_device_t* device, qvnml_return_t (*reading)(qvnml_device_t*, char*),
               char (&field)[kWidth]) noexcept {
  char text[64] = {};
  reading(device, text);
  qvn::copy_text(field, kWidth, text);
}

// The readings of the query, in their order, into the record.
void fill_readings(qvnml_device_t* device, qvnml_device_query_t* query) noexcept {
  qvnml_device_get_display_status(device, &query->display_connected);

  qvnml_clock_info_t clock = {};
  qvnml_device_get_clock(device, &clock);
  query->gddr_phys_freq = clock.gddr_phys_freq;
  query->gfx_freq = clock.gfx_freq;
  query->acpu_freq = clock.acpu_freq;
  query->cmcu_freq = clock.cmcu_freq;
  query->ndf_freq = clock.ndf_freq;

  qvnml_temper_info_t temper = {};
  qvnml_device_get_temper_info(device, &temper);
  query->temp_ctrl_mode = temper.temp_ctrl_mode;
  query->temp_input = temper.temp_input;
  query->temp_highest = temper.temp_highest;
  query->temp_min = temper.temp_min;
  query->temp_max = temper.temp_max;
  query->temp_crit = temper.temp_crit;

  qvnml_device_get_name(device, query->name, sizeof query->name);
  // The chip id (the serial reading's node) goes through the query's own
  // buffer: the record's uuid field, which qvnml_device_get_uuid fills, is
  // left alone, so that queries of one GPU on several threads share nothing.
  read_text(device, qvnml_device_get_serial, query->uuid);
  qvnml_device_get_minor_number(device, &query->minor_number);

  read_text(device, qvnml_device_get_vbios_version, query->vbios_version);
  read_text(device, qvnml_device_get_serial, query->serial);
  qvnml_device_get_fan_speed(device, &query->fan_speed);
  qvnml_device_get_curr_pcie_link_width(device, &query->curr_pcie_link_width);
  qvnml_device_get_max_pcie_link_width(device, &query->max_pcie_link_width);
  qvnml_device_get_pcie_speed(device, &query->pcie_speed);
  qvnml_device_get_pcie_link_max_speed(device, &query->pcie_link_max_speed);
  qvnml_device_get_max_pcie_link_generation(device, &query->max_pcie_link_generation);
  qvnml_device_get_curr_pcie_link_generation(device, &query->curr_pcie_link_generation);
  read_text(device, qvnml_device_get_primary_core_id, query->primary_core_id);
  read_text(device, qvnml_device_get_primary_id, query->primary_id);
  read_text(device, qvnml_device_get_asci_type, query->asci_type);
  qvnml_device_get_num_gpu_cores(device, &query->num_gpu_cores);
  // A counter that fails leaves "N/A" in the buffer, which the field takes.
  read_text(device, qvnml_device_get_pcie_err_corr, query->pcie_err_corr);
  read_text(device, qvnml_device_get_pcie_err_fatal, query->pcie_err_fatal);
  read_text(device, qvnml_device_get_pcie_err_nonfatal, query->pcie_err_nonfatal);
  // The field is as wide as the node's capacity; a failed reading leaves it.
  qvnml_device_get_pcie_mmbar_type(device, query->pcie_mmbar_type);

  qvnml_pcie_event_t event = {};
  qvnml_device_get_pcie_event(device, &event);
  const uint32_t widened[7] = {event.pcie_event, event.bit0, event.bit1, event.bit2,
                               event.bit3,       event.bit4, event.bit5};
  std::copy(widened, widened + 7, query->pcie_event);

  qvnml_pci_info_t pci = {};
  qvnml_device_get_pci_info(device, &pci);
  query->pci_bus = pci.bus;
  query->pci_device = pci.device;
  query->pci_bdfid = pci.bdfid;
  query->pci_function = pci.func;
  qvn::copy_text(query->bus_id, sizeof query->bus_id, pci.bus_id);
  read_text(device, qvnml_device_get_fw_ver, query->fw_ver);
  qvnml_device_get_gddr_count(device, &query->gddr_count);

  qvnml_mem_info_t mem = {};
  qvnml_device_get_mem_info(device, &mem);
  query->fb_free = mem.fb_free;
  query->fb_total = mem.fb_total;
  query->fb_used = mem.fb_used;
  query->sys_free = mem.sys_free;
  query->sys_total = mem.sys_total;
  query->sys_used = mem.sys_used;
}

// The steps below are the query's own: `owner` is the query's name, under
// which their events are written.

// The driver's GPU statistics into the record. 0, or -1 when the node does
// not open or the request fails.
int32_t fill_gpu_statistics(const char* owner, qvnml_device_query_t* query) noexcept {
  qvn::UniqueFd card(open(kCardNode, O_RDONLY | O_CLOEXEC));
  if (!card.valid()) {
    QVN_TRACE_AS(owner, "Failed in opening GPU's char file");
    return -1;
  }
  qvnml_gpu_stats_t stats = {};  // the driver fills it
  int rc = qvn::statistics_request(card.get(), &stats, kGpuStatsSize, QVNML_STATS_GPU);
  if (rc == -1) {
    QVN_TRACE_AS(owner, "Failed in reading data through ioctl, ret = %d", rc);
    return -1;
  }
  query->bValid = stats.bValid;
  query->GpuStatActive = stats.GpuStatActive;
  query->GpuStatBlocked = stats.GpuStatBlocked;
  query->GpuStatIdle = stats.GpuStatIdle;
  query->GpuStatCumulative = stats.GpuStatCumulative;
  QVN_TRACE_AS(owner, "bValid %d", low32(query->bValid));
  QVN_TRACE_AS(owner, "GpuStatActive %d", low32(query->GpuStatActive));
  QVN_TRACE_AS(owner, "GpuStatBlocked %d", low32(query->GpuStatBlocked));
  QVN_TRACE_AS(owner, "GpuStatIdle %d", low32(query->GpuStatIdle));
  QVN_TRACE_AS(owner, "GpuStatCumulative %d", low32(query->GpuStatCumulative));
  std::copy(stats.DMOSStatActive, stats.DMOSStatActive + 9, query->DMOSStatActive);
  std::copy(stats.DMOSStatBlocked, stats.DMOSStatBlocked + 9, query->DMOSStatBlocked);
  std::copy(stats.DMOSStatIdle, stats.DMOSStatIdle + 9, query->DMOSStatIdle);
  std::copy(stats.DMOSStatCumulative, stats.DMOSStatCumulative + 9, query->DMOSStatCumulative);
  for (int i = 0; i < 9; ++i) {
    QVN_TRACE_AS(owner, "%d DMOSStatActive %d", i, low32(query->DMOSStatActive[i]));
    QVN_TRACE_AS(owner, "%d DMOSStatBlocked %d", i, low32(query->DMOSStatBlocked[i]));
    QVN_TRACE_AS(owner, "%d DMOSStatIdle %d", i, low32(query->DMOSStatIdle[i]));
    QVN_TRACE_AS(owner, "%d DMOSStatCumulative %d", i, low32(query->DMOSStatCumulative[i]));
  }
  return 0;
}

// Walks the driver's per-process records: a record whose process still
// exists takes the candidate slot of its position (the first 30 positions
// have one). The walk ends at a zero pid, at the buffer's last whole record,
// or with the 30th living process. Returns the number of living processes.
int collect_candidates(const char* owner, const qvn::ProcessRecords& records,
                       qvnml_process_usage_t* candidates) noexcept {
  int living = 0, removed = 0;
  qvn::ProcessUsage record{};
  for (size_t position = 0; living < kCandidates && records.at(position, &record); ++position) {
    if (!qvn::process_exists(record.pid)) {
      QVN_TRACE_AS(owner, "remove_cnt=%d", ++removed);
      continue;
    }
    const int64_t alloc = record.gpu_memory;
    const int64_t total = record.total_memory;
    if (position < static_cast<size_t>(kCandidates)) {
      candidates[position] = qvnml_process_usage_t{record.pid, alloc, total};
    }
    QVN_TRACE_AS(owner, "\n\ni=%d  pid=%u:", static_cast<int>(position), record.pid);
    QVN_TRACE_AS(owner, "%-34s: %ld", meminfo[kAllocGpuMemLma], static_cast<long>(alloc));
    QVN_TRACE_AS(owner, "%-34s: %ld", meminfo[kMemoryTotal], static_cast<long>(total));
    ++living;
  }
  return living;
}

// The process name is the second word of the status file's first line.
void read_process_name(uint64_t pid, char (&out_name)[30]) noexcept {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* status = fopen(path, "re");
  if (status == nullptr) return;
  char line[28];
  if (fgets(line, sizeof line, status) != nullptr) sscanf(line, "%*s %29s", out_name);
  fclose(status);
}

// Moves the candidates with the largest totals into the record, largest
// first; a tie goes to the lower slot.
void rank_candidates(const char* owner, qvnml_process_usage_t* candidates, int picks,
                     qvnml_device_query_t* query) noexcept {
  for (int k = 0; k < picks; ++k) {
    int choice = 0;
    int64_t best = 0;
    for (int slot = 0; slot < kCandidates; ++slot) {
      if (candidates[slot].MemoryUsageTotal > best) {
        choice = slot;
        best = candidates[slot].MemoryUsageTotal;
      }
    }
    qvnml_process_usage_t& entry = query->processes[k];
    entry = candidates[choice];
    read_process_name(entry.pid, query->process_names[k]);
    QVN_TRACE_AS(owner, "i=%d  pid=%u:", k, static_cast<unsigned>(entry.pid));
    // An entry whose status file could not be read is the caller's and may
    // hold no terminator: it is read only within its field.
    QVN_TRACE_AS(owner, "%d: %.*s", static_cast<int>(entry.pid),
                 static_cast<int>(sizeof query->process_names[k]), query->process_names[k]);
    QVN_TRACE_AS(owner, "%-34s: %ld", meminfo[kAllocGpuMemLma],
                 static_cast<long>(entry.MemoryUsageAllocGPUMemLMA));
    QVN_TRACE_AS(owner, "%-34s: %ld", meminfo[kMemoryTotal],
                 static_cast<long>(entry.MemoryUsageTotal));
    candidates[choice].MemoryUsageTotal = 0;  // the next scan passes over it
  }
}

// The per-process phase; its result is the query's.
int32_t fill_process_ranking(const char* owner, qvnml_device_query_t* query) noexcept {
  qvnml_process_usage_t candidates[kCandidates] = {};
  qvn::ProcessRecords records;
  if (!records.allocate()) return -1;
  // An open failure shows as a failed request.
  qvn::UniqueFd card(open(kCardNode, O_RDONLY | O_CLOEXEC));
  int rc = records.request(card.get());
  QVN_TRACE_AS(owner, "ret %d", rc);
  if (rc != 0) return rc;

  std::fill(query->processes, query->processes + kRanked, qvnml_process_usage_t{});
  int living = collect_candidates(owner, records, candidates);
  int picks = std::min(kRanked, living);
  rank_candidates(owner, candidates, picks, query);
  query->process_number = picks;
  QVN_TRACE_AS(owner, "process number = %d", picks);
  card.reset();
  QVN_TRACE_AS(owner, "struct query address is %p", static_cast<void*>(query));
  QVN_TRACE_AS(owner, "exit qvnml_device_query");
  return 0;
}

}  // namespace

extern "C" {

int32_t qvnml_device_query(qvnml_device_t* device, qvnml_device_query_t* query) noexcept {
  if (device == nullptr || query == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  QVN_TRACE("enter qvnml_device_query");
  fill_readings(device, query);
  if (fill_gpu_statistics(__func__, query) != 0) return -1;
  return fill_process_ranking(__func__, query);
}

}  // extern "C"
