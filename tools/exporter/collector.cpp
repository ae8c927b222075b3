#include "collector.h"

#include <chrono>
#include <cstring>
#include <set>
#include <utility>

namespace qvnexporter {
namespace {

using qvntools::FieldSpec;
using qvntools::GpuReading;
using qvntools::MetricType;
using qvntools::Reason;
using qvntools::TextSource;

// The families that the exporter adds to those of the field table.
struct Family {
  const char* name;
  const char* help;
  MetricType type;
};
constexpr Family kUp = {"qvngpu_up",
                        "1 when the GPU answered this scrape (any of its sensors could be read), "
                        "else 0.",
                        MetricType::kGauge};
constexpr Family kInfo = {"qvngpu_info",
                          "Identity of the GPU, in its labels; the value is always 1.",
                          MetricType::kGauge};
constexpr Family kProcessMemory = {"qvngpu_process_memory_bytes",
                                   "GPU memory allocated by a process, in bytes.",
                                   MetricType::kGauge};
constexpr Family kProcessTotal = {"qvngpu_process_memory_total_bytes",
                                  "All memory that the driver accounts to a process, in bytes.",
                                  MetricType::kGauge};
constexpr Family kReadErrors = {"qvngpu_read_errors_total",
                                "Values that could not be read, by field and reason, since the "
                                "exporter started.",
                                MetricType::kCounter};
constexpr Family kScrapeDuration = {"qvngpu_exporter_scrape_duration_seconds",
                                    "Time this scrape took to read every GPU, in seconds.",
                                    MetricType::kGauge};
constexpr Family kBuildInfo = {"qvngpu_exporter_build_info",
                               "Versions of the exporter and of lib_qvnsmi.so; the value is "
                               "always 1.",
                               MetricType::kGauge};

// The identity texts that qvngpu_info carries, by label.
constexpr std::pair<qvntools::TextValue GpuReading::*, const char*> kInfoLabels[] = {
    {&GpuReading::name, "name"},           {&GpuReading::uuid, "uuid"},
    {&GpuReading::serial, "serial"},       {&GpuReading::vbios, "vbios"},
    {&GpuReading::fw_version, "firmware"}, {&GpuReading::driver_version, "driver_version"},
};

void add(Exposition* out, const Family& family, const Labels& labels, double value) {
  out->add(family.name, family.help, family.type, labels, value);
}

Labels with(Labels labels, std::string name, std::string value) {
  labels.push_back({std::move(name), std::move(value)});
  return labels;
}

// Missing because the driver does not provide it is no failure: the GPU
// simply has no such value. Denied and failed reads are counted.
bool counted(Reason reason) {
  return reason == Reason::kNoPermission || reason == Reason::kFailed;
}

// The GPU answered when one of its own sensor nodes (temperatures, power,
// fan, clocks: the hwmon fields) could be read. The PCIe link state comes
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

}  // namespace

Collector::Collector(const std::vector<qvnml_device_t*>& gpus, CollectorOptions options)
    : gpus_(numbered(gpus)), options_(options) {}

std::string Collector::scrape() {
  const auto start = std::chrono::steady_clock::now();
  Exposition out;
  std::vector<Failure> failures;
  qvntools::ReadOptions read_options;
  read_options.processes = options_.processes;
  for (const GpuReading& reading : qvntools::read_gpus(gpus_, read_options)) {
    add_gpu(reading, &out, &failures);
  }
  add_read_errors(failures, &out);
  add(&out, kBuildInfo,
      {{"version", QVNSMI_EXPORTER_VERSION}, {"library_version", qvnml_library_version()}}, 1);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  add(&out, kScrapeDuration, {}, elapsed.count());
  return out.text();
}

void Collector::add_gpu(const GpuReading& reading, Exposition* out,
                        std::vector<Failure>* failures) const {
  const std::string gpu = std::to_string(reading.index);
  const std::string& bus_id = reading.bus_id.text;
  const Labels labels = {{"gpu", gpu}, {"bus_id", bus_id}};
  const auto fail = [&](const FieldSpec& spec, Reason reason) {
    if (counted(reason)) failures->push_back({reading.index, bus_id, spec.name, reason});
  };

  add(out, kUp, labels, answered(reading) ? 1 : 0);

  Labels info = labels;
  for (const auto& [member, label] : kInfoLabels) info.push_back({label, (reading.*member).text});
  add(out, kInfo, info, 1);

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

  if (!options_.processes) return;
  if (reading.processes_reason == Reason::kNone) {
    add_processes(reading, labels, out);
  } else if (counted(reading.processes_reason)) {
    failures->push_back({reading.index, bus_id, "processes", reading.processes_reason});
  }
}

void Collector::add_processes(const GpuReading& reading, const Labels& gpu_labels,
                              Exposition* out) const {
  // One series per pid, even if the driver were to list a process twice:
  // a repeated series would spoil the family.
  std::set<uint32_t> seen;
  for (const qvnml_process_info_t& process : reading.processes) {
    if (!seen.insert(process.pid).second) continue;
    const Labels labels =
        with(with(gpu_labels, "pid", std::to_string(process.pid)), "process",
             std::string(process.name, strnlen(process.name, sizeof process.name)));
    add(out, kProcessMemory, labels, static_cast<double>(process.gpu_memory));
    add(out, kProcessTotal, labels, static_cast<double>(process.total_memory));
  }
}

void Collector::add_read_errors(const std::vector<Failure>& failures, Exposition* out) {
  std::lock_guard<std::mutex> lock(errors_mutex_);
  for (const Failure& failure : failures) ++errors_[failure];
  for (const auto& [failure, count] : errors_) {
    add(out, kReadErrors,
        {{"gpu", std::to_string(failure.gpu)},
         {"bus_id", failure.bus_id},
         {"field", failure.field},
         {"reason", qvntools::reason_key(failure.reason)}},
        static_cast<double>(count));
  }
}

}  // namespace qvnexporter
