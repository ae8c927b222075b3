#include "diag_sampler.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "deadline_reader.h"

namespace qvnsmi {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// One reading of a GPU and the time it took.
struct TimedReading {
  qvntools::GpuReading reading;
  double seconds = 0;
};
using Worker = qvntools::DeadlineWorker<TimedReading>;

Clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// Level 2 reads this often: ten samples over the duration, from 50 ms to 1 s
// apart.
Clock::duration sample_interval(double duration) {
  return to_duration(std::clamp(duration / 10, 0.05, 1.0));
}

// One read of each GPU still answering, side by side, each until the
// deadline. A GPU that misses it is read no more: its worker may stay in
// the driver, and waiting on it again would only hold up the others.
void read_round(const std::vector<qvntools::GpuRef>& gpus,
                const std::vector<std::unique_ptr<Worker>>& workers, double timeout, bool first,
                std::vector<GpuSampling>* samplings, std::vector<Clock::time_point>* first_done) {
  std::vector<uint64_t> tickets(gpus.size(), 0);
  for (size_t i = 0; i < gpus.size(); ++i) {
    if (!(*samplings)[i].timed_out) tickets[i] = workers[i]->start();
  }
  const Clock::time_point deadline = Clock::now() + to_duration(timeout);
  for (size_t i = 0; i < gpus.size(); ++i) {
    GpuSampling& sampling = (*samplings)[i];
    if (sampling.timed_out) continue;
    std::optional<TimedReading> timed = workers[i]->wait(tickets[i], deadline);
    if (!timed) {
      sampling.timed_out = true;
      if (first) sampling.first = sampling.last = qvntools::timed_out_reading(gpus[i]);
      continue;
    }
    sampling.slowest_read_seconds = std::max(sampling.slowest_read_seconds, timed->seconds);
    if (first) {
      sampling.first = timed->reading;
      (*first_done)[i] = Clock::now();
    } else {
      sampling.sample_seconds = Seconds(Clock::now() - (*first_done)[i]).count();
    }
    sampling.last = std::move(timed->reading);
  }
}

}  // namespace

std::vector<GpuSampling> sample_gpus(const std::vector<qvntools::GpuRef>& gpus,
                                     const DiagRequest& request) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (const qvntools::GpuRef& gpu : gpus) {
    workers.push_back(std::make_unique<Worker>(
        [gpu] {
          const Clock::time_point start = Clock::now();
          TimedReading timed;
          timed.reading = qvntools::read_gpu(gpu, qvntools::values_and_identity());
          timed.seconds = Seconds(Clock::now() - start).count();
          return timed;
        },
        qvntools::WorkerStart::kDeferTable));
  }
  // The workers take their descriptor tables side by side.
  for (const auto& worker : workers) worker->await_table();
  std::vector<GpuSampling> samplings(gpus.size());
  std::vector<Clock::time_point> first_done(gpus.size());
  const Clock::time_point start = Clock::now();
  read_round(gpus, workers, request.timeout, true, &samplings, &first_done);
  if (request.level < 2) return samplings;
  const Clock::time_point end = start + to_duration(request.duration);
  while (Clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, Clock::now() + sample_interval(request.duration)));
    read_round(gpus, workers, request.timeout, false, &samplings, &first_done);
  }
  return samplings;
}

}  // namespace qvnsmi
