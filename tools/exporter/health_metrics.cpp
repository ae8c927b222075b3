/*
 * Turns the outcomes of health checks into metric samples. Each reading goes through the per-GPU
 * checks while its bus id is gathered; the gathered ids are then compared with one bus scan for
 * the machine-wide check. Both kinds of outcome pass through one helper, and nothing is kept
 * between calls.
 */
#include "health_metrics.h"

#include <string>

#include "health_checks.h"
#include "pci_bus_scan.h"

namespace qvnexporter {
namespace {

using qvntools::CheckOutcome;
using qvntools::CheckResult;

constexpr MetricFamily kHealth = {
    "qvngpu_health",
    "Result of a health check of the GPU (those of qvnsmi diag, level 1): 0 pass, 1 warn, "
    "2 fail; absent when the check was skipped.",
    qvntools::MetricType::kGauge};
constexpr MetricFamily kHealthInfo = {
    "qvngpu_health_info",
    "The kind of reason of a health check's result, in reason_code (see qvnsmi(1)); check "
    "presence is the machine's. The value is always 1.",
    qvntools::MetricType::kGauge};
constexpr MetricFamily kPresence = {
    "qvngpu_presence_health",
    "Result of the machine-wide presence check (every GPU of the maker on the PCI bus has "
    "its card and is read): 0 pass, 1 warn, 2 fail; absent when it was skipped.",
    qvntools::MetricType::kGauge};

// The value of a result; -1 for a skip, which has no sample.
int value_of(CheckResult result) {
  switch (result) {
    case CheckResult::kPass:
      return 0;
    case CheckResult::kWarn:
      return 1;
    case CheckResult::kFail:
      return 2;
    // Any result not listed above lands here too and gets no sample.
    default:
      return -1;
  }
}

// The result's sample under labels, and its reason's under info_labels.
void add_outcome(const CheckOutcome& outcome, const MetricFamily& family, const Labels& labels,
                 Labels info_labels, Exposition* out) {
  const int value = value_of(outcome.result);
  if (value >= 0) out->add(family, labels, value);
  // info_labels is this function's own copy, so reason_code never reaches the labels of the
  // result's sample.
  info_labels.push_back({"reason_code", outcome.code});
  out->add(kHealthInfo, info_labels, 1);
}

}  // namespace

void add_health(const std::vector<qvntools::GpuReading>& readings, double deadline_seconds,
                Exposition* out) {
  std::vector<std::string> bus_ids;
  for (const qvntools::GpuReading& reading : readings) {
    // A GPU whose id could not be read is left out of the presence check but still gets its own
    // checks below.
    if (reading.bus_id.reason == qvntools::Reason::kNone) bus_ids.push_back(reading.bus_id.text);
    qvntools::GpuSample sample;
    // A scrape has a single reading per GPU, so it stands as both first and last; the pointers
    // stay valid because sample ends with this iteration.
    sample.first = sample.last = &reading;
    sample.timed_out = reading.timed_out;
    sample.deadline_seconds = deadline_seconds;
    const Labels gpu = {{"gpu", std::to_string(reading.index)}, {"bus_id", reading.bus_id.text}};
    for (const CheckOutcome& outcome : qvntools::check_gpu(sample)) {
      Labels labels = gpu;
      labels.push_back({"check", outcome.name});
      add_outcome(outcome, kHealth, labels, labels, out);
    }
  }
  std::vector<std::string> missing;
  uint32_t unread = 0;
  const CheckOutcome presence = qvntools::check_presence(
      qvntools::scan_bus_gpus(), bus_ids, qvntools::kLibraryGpuLimit, &missing, &unread);
  // The result sample carries no labels, being the machine's; its info shares a family with the
  // GPUs' and is told apart by check.
  add_outcome(presence, kPresence, {}, {{"check", presence.name}}, out);
}

}  // namespace qvnexporter
