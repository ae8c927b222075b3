#include "deadline_reader.h"

#include <sched.h>

namespace qvntools {

// Each file read opens and closes a descriptor, and in a table shared by
// every thread each open and close takes the table's lock: sixteen workers
// reading at once spent more CPU time waiting for it than reading. With a
// table of its own, a worker's opens and closes wait for nobody. A
// container's system call filter may forbid unshare (EPERM): the worker
// then shares the process's table as before, which is only slower.
void own_descriptor_table() noexcept {
  if (kOwnDescriptorTables) static_cast<void>(::unshare(CLONE_FILES));
}

namespace {

// The workers take their tables side by side (await_tables), and begin
// their first run at once when the reader's first read is to be theirs.
WorkerStart worker_start(FirstRun first) {
  return first == FirstRun::kAtOnce ? WorkerStart::kDeferTableRunAtOnce : WorkerStart::kDeferTable;
}

}  // namespace

DeadlineReader::DeadlineReader(const std::vector<GpuRef>& gpus, ReadOptions options, FirstRun first)
    : gpus_(gpus), late_(timed_out_reading) {
  // The driver's version comes from the first GPU's debug dump: that GPU's
  // worker reads it after the GPU's own values, rather than a thread of its
  // own (one thread fewer is about 6 % of a summary's CPU time). A dump that
  // hangs then holds that GPU's values back too, as it would anyway where
  // the output shows memory, which is read from the same dump.
  driver_version_ = options.driver_version && !gpus.empty();
  options.driver_version = false;
  first_run_pending_ = first == FirstRun::kAtOnce;
  const WorkerStart start = worker_start(first);
  for (const GpuRef& gpu : gpus) {
    const bool with_version = driver_version_ && gpu_workers_.empty();
    gpu_workers_.push_back(std::make_unique<DeadlineWorker<GpuReading>>(
        [gpu, options, with_version] {
          GpuReading reading = read_gpu(gpu, options);
          if (with_version) reading.driver_version = read_driver_version(gpu.handle);
          return reading;
        },
        start));
  }
  await_tables();
}

DeadlineReader::DeadlineReader(const std::vector<GpuRef>& gpus, GpuReadJobs jobs, FirstRun first)
    : gpus_(gpus), late_(std::move(jobs.late)) {
  first_run_pending_ = first == FirstRun::kAtOnce;
  const WorkerStart start = worker_start(first);
  for (const GpuRef& gpu : gpus) {
    gpu_workers_.push_back(std::make_unique<DeadlineWorker<GpuReading>>(
        [gpu, read = jobs.read] { return read(gpu); }, start));
  }
  await_tables();
}

// The workers start side by side, and the reader is ready once each has
// its descriptor table.
void DeadlineReader::await_tables() {
  for (const auto& worker : gpu_workers_) worker->await_table();
}

std::vector<GpuReading> DeadlineReader::read(Deadline deadline) {
  // Every run starts before any wait, so the GPUs are read side by side.
  std::vector<uint64_t> tickets;
  tickets.reserve(gpu_workers_.size());
  // The runs begun with the reader answer its first read: starting anew
  // would read again whatever they had finished already.
  if (first_run_pending_.exchange(false)) {
    tickets.assign(gpu_workers_.size(), 1);
  } else {
    for (const auto& worker : gpu_workers_) tickets.push_back(worker->start());
  }

  std::vector<GpuReading> readings;
  readings.reserve(gpus_.size());
  bool version_in_time = false;
  for (size_t i = 0; i < gpus_.size(); ++i) {
    std::optional<GpuReading> reading = gpu_workers_[i]->wait(tickets[i], deadline);
    if (i == 0) version_in_time = reading.has_value();
    readings.push_back(reading ? std::move(*reading) : late_(gpus_[i]));
  }
  if (driver_version_) {
    const TextValue version =
        version_in_time ? readings.front().driver_version : TextValue{Reason::kTimeout, ""};
    for (GpuReading& reading : readings) reading.driver_version = version;
  }
  return readings;
}

void DeadlineReader::cancel() {
  for (const auto& worker : gpu_workers_) worker->cancel();
}

size_t DeadlineReader::stuck() const {
  size_t count = 0;
  for (const auto& worker : gpu_workers_) count += worker->busy() ? 1 : 0;
  return count;
}

}  // namespace qvntools
