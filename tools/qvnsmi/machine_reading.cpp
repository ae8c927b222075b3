#include "machine_reading.h"

#include "out_of_band_reading.h"

namespace qvnsmi {

MachineReading read_machine(const LibrarySession& session,
                            const std::vector<qvntools::GpuRef>& gpus,
                            qvntools::ReadOptions options) {
  MachineReading machine;
  machine.read_at_ms = qvntools::now_ms();
  machine.out_of_band = session.out_of_band();
  if (machine.out_of_band) {
    for (const qvntools::GpuRef& gpu : gpus) {
      machine.gpus.push_back(read_gpu_out_of_band(gpu.index, gpu.handle));
    }
  } else {
    machine.gpus = qvntools::read_gpus(gpus, options);
  }
  // Every reading holds the driver's version, read once.
  machine.driver_version = machine.gpus.empty()
                               ? qvntools::TextValue{qvntools::Reason::kNotSupported, ""}
                               : machine.gpus.front().driver_version;
  return machine;
}

}  // namespace qvnsmi
