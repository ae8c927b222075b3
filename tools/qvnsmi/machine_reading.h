// One reading of the chosen GPUs and of the driver as a whole, in-band or
// out-of-band: what every output shows.
#ifndef QVNSMI_MACHINE_READING_H_
#define QVNSMI_MACHINE_READING_H_

#include <vector>

#include "gpu_reading.h"
#include "library_session.h"

namespace qvnsmi {

struct MachineReading {
  int64_t read_at_ms = 0;  // when the reading began: milliseconds since the epoch
  bool out_of_band = false;
  qvntools::TextValue driver_version;
  std::vector<qvntools::GpuReading> gpus;
};

MachineReading read_machine(const LibrarySession& session,
                            const std::vector<qvntools::GpuRef>& gpus,
                            qvntools::ReadOptions options);

}  // namespace qvnsmi

#endif  // QVNSMI_MACHINE_READING_H_
