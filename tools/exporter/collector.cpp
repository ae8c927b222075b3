#include "collector.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "health_metrics.h"
#include "pod_cgroup.h"

namespace qvnexporter {
namespace {

using qvntools::FieldSpec;
using qvntools::GpuReading;
using qvntools::MetricType;
using qvntools::Reason;
using qvntools::TextSource;

// The families that the exporter adds to those of the field table.
constexpr MetricFamily kUp = {
    "qvngpu_up",
    "1 when the GPU answered this scrape in time (any of its sensors could be "
    "read), else 0.",
    MetricType::kGauge};
constexpr MetricFamily kTimeouts = {"qvngpu_collect_timeouts_total",
                                    "Scrapes in which the GPU did not answer within the collection "
                                    "timeout, since the exporter started.",
                                    MetricType::kCounter};
constexpr MetricFamily kInfo = {"qvngpu_info",
                                "Identity of the GPU, in its labels; the value is always 1.",
                                MetricType::kGauge};
constexpr MetricFamily kProcessMemory = {"qvngpu_process_memory_bytes",
                                         "GPU memory allocated by a process, in bytes.",
                                         MetricType::kGauge};
constexpr MetricFamily kProcessTotal = {
    "qvngpu_process_memory_total_bytes",
    "All memory that the driver accounts to a process, in bytes.", MetricType::kGauge};
constexpr MetricFamily kPodMemory = {
    "qvngpu_pod_memory_bytes",
    "GPU memory allocated by the processes of a pod's container, in "
    "bytes.",
    MetricType::kGauge};
constexpr MetricFamily kReadErrors = {"qvngpu_read_errors_total",
                                      "Values whose read failed unexpectedly, by field and reason, "
                                      "since the exporter started.",
                                      MetricType::kCounter};
constexpr MetricFamily kUnreadable = {"qvngpu_exporter_unreadable_fields",
                                      "Values of the GPU that this exporter's user may not read "
                                      "(they need root), left out of this scrape.",
                                      MetricType::kGauge};
constexpr MetricFamily kProcessesLeftOut = {"qvngpu_exporter_process_series_dropped_total",
                                            "Processes holding memory on the GPU whose series were "
                                            "left out past --collect.processes.max, since the "
                                            "exporter started.",
                                            MetricType::kCounter};
constexpr MetricFamily kScrapeDuration = {"qvngpu_exporter_scrape_duration_seconds",
                                          "Time this scrape took to read every GPU, in seconds.",
                                          MetricType::kGauge};
constexpr MetricFamily kExporterGpus = {"qvngpu_exporter_gpus",
                                        "GPUs that the exporter reads (0 on a host without any).",
                                        MetricType::kGauge};
constexpr MetricFamily kExporterGpusUnread = {
    "qvngpu_exporter_gpus_unread",
    "GPUs of the maker on the PCI bus beyond those the "
    "library reads (at most 16), which the exporter cannot "
    "show.",
    MetricType::kGauge};
constexpr MetricFamily kBuildInfo = {"qvngpu_exporter_build_info",
                                     "Versions of the exporter and of lib_qvnsmi.so; the value is "
                                     "always 1.",
                                     MetricType::kGauge};

// The identity texts that qvngpu_info carries, by label.
constexpr std::pair<qvntools::TextValue GpuReading::*, const char*> kInfoLabels[] = {
    {&GpuReading::name, "name"},           {&GpuReading::uuid, "uuid"},
    {&GpuReading::serial, "serial"},       {&GpuReading::vbios, "vbios"},
    {&GpuReading::fw_version, "firmware"}, {&GpuReading::driver_version, "driver_version"},
};

Labels with(Labels labels, std::string name, std::string value) {
  labels.push_back({std::move(name), std::move(value)});
  return labels;
}

// Missing because the driver does not provide it is no failure: the GPU
// simply has no such value. A value denied to this user is no failure
// either: it is the same at every scrape, and shown once in its gauge.
// Only reads that failed unexpectedly are counted.
bool counted(Reason reason) {
  return reason == Reason::kFailed;
}

// The GPU answered when one of its own sensor nodes (temperatures, power,
// fan, clocks: the hwmon fields) could be read in time. The PCIe link state comes
// from the PCI core and stays readable when the GPU hangs, the display
// field reads 0 when its nodes cannot be read, and debugfs is root's.
bool answered(const GpuReading& reading) {
  for (uint32_t f = QVNML_FI_TEMP_INPUT; f <= QVNML_FI_CLOCK_NDF; ++f) {
    if (reading.numbers[f].reason == Reason::kNone) return true;
  }
  return false;
}

// The GPUs with their indexes, their places in the order of discovery.
std::vector<qvntools::GpuRef> numbered(const std::vector<qvnml_device_t*>& handles) {
  std::vector<qvntools::GpuRef> gpus;
  for (qvnml_device_t* handle : handles)
    gpus.push_back({static_cast<uint32_t>(gpus.size()), handle});
  return gpus;
}

std::vector<std::string> bus_ids_of(const std::vector<qvntools::GpuRef>& gpus) {
  std::vector<std::string> bus_ids;
  for (const qvntools::GpuRef& gpu : gpus) {
    qvnml_pci_info_t pci = {};
    qvnml_device_get_pci_info(gpu.handle, &pci);
    bus_ids.emplace_back(pci.bus_id, strnlen(pci.bus_id, sizeof pci.bus_id));
  }
  return bus_ids;
}

qvntools::ReadOptions read_options(const CollectorOptions& options) {
  qvntools::ReadOptions read;
  read.processes = options.processes;
  read.device_id = false;  // no series shows it
  return read;
}

}  // namespace

Collector::Collector(const std::vector<qvnml_device_t*>& gpus, const CollectorOptions& options)
    : gpus_(numbered(gpus)),
      options_(options),
      bus_ids_(bus_ids_of(gpus_)),
      reader_(gpus_, read_options(options)),
      timeouts_(gpus.size(), 0) {}

std::string Collector::scrape() {
  const auto start = std::chrono::steady_clock::now();
  Exposition out;
  std::vector<Failure> failures;
  const std::vector<GpuReading> readings = reader_.read(start + options_.timeout);
  for (const GpuReading& reading : readings) add_gpu(reading, &out, &failures);
  add_timeouts(readings, &out);
  add_health(readings, std::chrono::duration<double>(options_.timeout).count(), &out);
  add_read_errors(failures, &out);
  out.add(kBuildInfo,
          {{"version", QVNSMI_EXPORTER_VERSION}, {"library_version", qvnml_library_version()}}, 1);
  out.add(kExporterGpus, {}, static_cast<double>(gpus_.size()));
  out.add(kExporterGpusUnread, {}, static_cast<double>(options_.unread_gpus));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  out.add(kScrapeDuration, {}, elapsed.count());
  return out.text();
}

void Collector::add_gpu(const GpuReading& reading, Exposition* out,
                        std::vector<Failure>* failures) {
  const std::string gpu = std::to_string(reading.index);
  const std::string& bus_id = bus_ids_[reading.index];
  const Labels labels = {{"gpu", gpu}, {"bus_id", bus_id}};
  size_t denied = 0;
  const auto fail = [&](const FieldSpec& spec, Reason reason) {
    if (counted(reason)) failures->push_back({reading.index, bus_id, spec.name, reason});
    denied += reason == Reason::kNoPermission;
  };

  out->add(kUp, labels, answered(reading) ? 1 : 0);
  // Nothing is known of a GPU that did not answer in time, its identity
  // included: its timeout is counted instead.
  if (reading.timed_out) return;

  Labels info = labels;
  for (const auto& [member, label] : kInfoLabels) info.push_back({label, (reading.*member).text});
  out->add(kInfo, info, 1);

  for (const FieldSpec& spec : qvntools::fields()) {
    const qvntools::FieldValue value = qvntools::value_of(reading, spec);
    // The uuid is the serial's node read once: its failure counts once.
    if (spec.text == TextSource::kIndex || spec.text == TextSource::kUuid) continue;
    // A value derived from others (the fan's percent) fails with them, once.
    if (spec.text == TextSource::kFanPercent) continue;
    if (value.reason != Reason::kNone) {
      fail(spec, value.reason);
      continue;
    }
    const qvntools::MetricSpec& metric = spec.metric;
    if (value.is_text || metric.family[0] == '\0') continue;
    const Labels series =
        metric.label_name == nullptr ? labels : with(labels, metric.label_name, metric.label_value);
    out->add(metric.family, metric.help, metric.type, series,
             static_cast<double>(value.number) * metric.to_base);
  }

  if (options_.processes) {
    if (reading.processes_reason == Reason::kNone) {
      add_processes(reading, labels, out);
    } else if (counted(reading.processes_reason)) {
      failures->push_back({reading.index, bus_id, "processes", reading.processes_reason});
    }
    denied += reading.processes_reason == Reason::kNoPermission;
  }
  if (denied > 0) {
    out->add(kUnreadable, with(labels, "reason", qvntools::reason_key(Reason::kNoPermission)),
             static_cast<double>(denied));
  }
}

void Collector::add_processes(const GpuReading& reading, const Labels& gpu_labels,
                              Exposition* out) {
  // One series per pid, even if the driver were to list a process twice:
  // a repeated series would spoil the family. Only processes that hold
  // memory on this GPU, the largest first, and at most max_processes of
  // them: each pid is a series of its own, so the count is bounded.
  std::set<uint32_t> seen;
  // Each container's sum over all of its processes on this GPU, taken for
  // every process listed, whether or not its own series is shown.
  std::map<std::pair<std::string, std::string>, uint64_t> pods;
  uint64_t left_out = 0;
  size_t shown = 0;
  for (const qvnml_process_info_t& process : reading.processes) {
    if (!seen.insert(process.pid).second) continue;
    Labels labels = with(with(gpu_labels, "pid", std::to_string(process.pid)), "process",
                         std::string(process.name, strnlen(process.name, sizeof process.name)));
    if (options_.pods) {
      if (const std::optional<PodContainer> pod = pod_of_process(options_.procfs, process.pid)) {
        labels = with(with(labels, "pod_uid", pod->pod_uid), "container_id", pod->container_id);
        pods[{pod->pod_uid, pod->container_id}] += process.gpu_memory;
      }
    }
    if (process.gpu_memory <= 0) continue;
    if (++shown > options_.max_processes) {
      ++left_out;
      continue;
    }
    out->add(kProcessMemory, labels, static_cast<double>(process.gpu_memory));
    out->add(kProcessTotal, labels, static_cast<double>(process.total_memory));
  }
  for (const auto& [pod, bytes] : pods) {
    out->add(kPodMemory, with(with(gpu_labels, "pod_uid", pod.first), "container_id", pod.second),
             static_cast<double>(bytes));
  }
  std::lock_guard<std::mutex> lock(counts_mutex_);
  uint64_t& dropped = processes_left_out_[reading.index];
  dropped += left_out;
  out->add(kProcessesLeftOut, gpu_labels, static_cast<double>(dropped));
}

void Collector::add_timeouts(const std::vector<GpuReading>& readings, Exposition* out) {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  CollectionSummary summary{true, readings.size(), 0};
  for (const GpuReading& reading : readings) {
    if (reading.timed_out) ++timeouts_[reading.index];
    if (answered(reading)) ++summary.answered;
  }
  summary_ = summary;
  for (size_t i = 0; i < timeouts_.size(); ++i) {
    out->add(kTimeouts, {{"gpu", std::to_string(i)}, {"bus_id", bus_ids_[i]}},
             static_cast<double>(timeouts_[i]));
  }
}

CollectionSummary Collector::summary() const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return summary_;
}

void Collector::cancel() {
  reader_.cancel();
}

size_t Collector::stuck() const {
  return reader_.stuck();
}

void Collector::add_read_errors(const std::vector<Failure>& failures, Exposition* out) {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  for (const Failure& failure : failures) ++errors_[failure];
  for (const auto& [failure, count] : errors_) {
    out->add(kReadErrors,
             {{"gpu", std::to_string(failure.gpu)},
              {"bus_id", failure.bus_id},
              {"field", failure.field},
              {"reason", qvntools::reason_key(failure.reason)}},
             static_cast<double>(count));
  }
}

}  // namespace qvnexporter
