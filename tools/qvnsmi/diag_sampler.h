// The readings that diag judges: every chosen GPU read once (level 1), or
// read again and again for the sample's duration (level 2), each read
// timed and bounded by the per-GPU deadline.
#ifndef QVNSMI_DIAG_SAMPLER_H_
#define QVNSMI_DIAG_SAMPLER_H_

#include <vector>

#include "gpu_reading.h"
#include "options.h"

namespace qvnsmi {

// What diag read of one GPU.
struct GpuSampling {
  qvntools::GpuReading first;  // the first reading
  qvntools::GpuReading last;   // level 2: the last reading that answered, else first
  double sample_seconds = 0;   // between the end of the first and the last reading
  bool timed_out = false;      // a read did not finish within the deadline
  double slowest_read_seconds = 0;
};

// Reads the GPUs as the request asks, side by side; in the order given.
std::vector<GpuSampling> sample_gpus(const std::vector<qvntools::GpuRef>& gpus,
                                     const DiagRequest& request);

}  // namespace qvnsmi

#endif  // QVNSMI_DIAG_SAMPLER_H_
