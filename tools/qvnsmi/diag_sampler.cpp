#include "diag_sampler.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qvnsmi {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The checks read the field values and the identity texts: no processes,
// no driver's version, no statistics.
qvntools::ReadOptions check_needs() {
  qvntools::ReadOptions needs;
  needs.processes = false;
  needs.driver_version = false;
  needs.statistics = false;
  needs.details = false;
  return needs;
}

// Level 2 reads this often: ten samples over the duration, from 50 ms to 1 s
// apart.
Seconds sample_interval(double duration) {
  return Seconds(std::clamp(duration / 10, 0.05, 1.0));
}

// One timed read of each GPU still answering.
void read_round(const std::vector<qvntools::GpuRef>& gpus, const DiagRequest& request,
                bool first, std::vector<GpuSampling>* samplings,
                std::vector<Clock::time_point>* first_done) {
  for (size_t i = 0; i < gpus.size(); ++i) {
    GpuSampling& sampling = (*samplings)[i];
    if (sampling.timed_out) continue;
    const Clock::time_point start = Clock::now();
    qvntools::GpuReading reading = qvntools::read_gpus({gpus[i]}, check_needs()).front();
    const Clock::time_point end = Clock::now();
    const double took = Seconds(end - start).count();
    sampling.slowest_read_seconds = std::max(sampling.slowest_read_seconds, took);
    if (took > request.timeout) sampling.timed_out = true;
    if (first) {
      sampling.first = reading;
      (*first_done)[i] = end;
    } else {
      sampling.sample_seconds = Seconds(end - (*first_done)[i]).count();
    }
    sampling.last = std::move(reading);
  }
}

}  // namespace

std::vector<GpuSampling> sample_gpus(const std::vector<qvntools::GpuRef>& gpus,
                                     const DiagRequest& request) {
  std::vector<GpuSampling> samplings(gpus.size());
  std::vector<Clock::time_point> first_done(gpus.size());
  const Clock::time_point start = Clock::now();
  read_round(gpus, request, true, &samplings, &first_done);
  if (request.level < 2) return samplings;
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                            Seconds(request.duration));
  const Seconds interval = sample_interval(request.duration);
  while (Clock::now() < end) {
    std::this_thread::sleep_until(std::min<Clock::time_point>(
        end, Clock::now() + std::chrono::duration_cast<Clock::duration>(interval)));
    read_round(gpus, request, false, &samplings, &first_done);
  }
  return samplings;
}

}  // namespace qvnsmi
