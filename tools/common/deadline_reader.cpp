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

DeadlineReader::DeadlineReader(const std::vector<GpuRef>& gpus, ReadOptions options, FirstRun first)
    : gpus_(gpus), late_(timed_out_reading) {
  const bool driver_version = options.driver_version && !gpus.empty();
  options.driver_version = false;  // the driver's worker reads it, once for all
  for (const GpuRef& gpu : gpus) {
    gpu_workers_.push_back(std::make_unique<DeadlineWorker<GpuReading>>(
        [gpu, options] { return read_gpu(gpu, options); }, WorkerStart::kDeferTable));
  }
  // The driver's version on a worker of its own: a GPU that hangs does not
  // take it along, nor does a debug dump that hangs take the GPU's values.
  if (driver_version) {
    qvnml_device_t* handle = gpus.front().handle;
    driver_worker_ = std::make_unique<DeadlineWorker<TextValue>>(
        [handle] { return read_driver_version(handle); }, WorkerStart::kDeferTable);
  }
  begin(first);
}

DeadlineReader::DeadlineReader(const std::vector<GpuRef>& gpus, GpuReadJobs jobs, FirstRun first)
    : gpus_(gpus), late_(std::move(jobs.late)) {
  for (const GpuRef& gpu : gpus) {
    gpu_workers_.push_back(std::make_unique<DeadlineWorker<GpuReading>>(
        [gpu, read = jobs.read] { return read(gpu); }, WorkerStart::kDeferTable));
  }
  begin(first);
}

// The workers start side by side, and the reader is ready once each has
// its descriptor table. Runs asked for at once are asked before that wait:
// a worker finds its run as it starts and never sleeps before it.
void DeadlineReader::begin(FirstRun first) {
  if (first == FirstRun::kAtOnce) {
    first_run_pending_ = true;
    for (const auto& worker : gpu_workers_) worker->start();
    if (driver_worker_) driver_worker_->start();
  }
  for (const auto& worker : gpu_workers_) worker->await_table();
  if (driver_worker_) driver_worker_->await_table();
}

std::vector<GpuReading> DeadlineReader::read(Deadline deadline) {
  // Every run starts before any wait, so the GPUs are read side by side.
  std::vector<uint64_t> tickets;
  tickets.reserve(gpu_workers_.size());
  // The runs begun with the reader answer its first read: starting anew
  // would read again whatever they had finished already.
  uint64_t driver_ticket = 1;
  if (first_run_pending_.exchange(false)) {
    tickets.assign(gpu_workers_.size(), 1);
  } else {
    for (const auto& worker : gpu_workers_) tickets.push_back(worker->start());
    if (driver_worker_) driver_ticket = driver_worker_->start();
  }

  std::vector<GpuReading> readings;
  readings.reserve(gpus_.size());
  for (size_t i = 0; i < gpus_.size(); ++i) {
    std::optional<GpuReading> reading = gpu_workers_[i]->wait(tickets[i], deadline);
    readings.push_back(reading ? std::move(*reading) : late_(gpus_[i]));
  }
  if (driver_worker_) {
    const std::optional<TextValue> version = driver_worker_->wait(driver_ticket, deadline);
    for (GpuReading& reading : readings) {
      reading.driver_version = version ? *version : TextValue{Reason::kTimeout, ""};
    }
  }
  return readings;
}

void DeadlineReader::cancel() {
  for (const auto& worker : gpu_workers_) worker->cancel();
  if (driver_worker_) driver_worker_->cancel();
}

size_t DeadlineReader::stuck() const {
  size_t count = driver_worker_ && driver_worker_->busy() ? 1 : 0;
  for (const auto& worker : gpu_workers_) count += worker->busy() ? 1 : 0;
  return count;
}

}  // namespace qvntools
