#include "machine_reading.h"

#include "out_of_band_reading.h"

namespace qvnsmi {
namespace {

qvntools::DeadlineReader make_reader(bool out_of_band, const std::vector<qvntools::GpuRef>& gpus,
                                     const qvntools::ReadOptions& options) {
  // The first reading is asked for as soon as the reader is made.
  if (!out_of_band) return qvntools::DeadlineReader(gpus, options, qvntools::FirstRun::kAtOnce);
  const auto read = [](const qvntools::GpuRef& gpu) {
    return read_gpu_out_of_band(gpu.index, gpu.handle);
  };
  return qvntools::DeadlineReader(gpus, qvntools::GpuReadJobs{read, timed_out_out_of_band});
}

}  // namespace

MachineReader::MachineReader(const LibrarySession& session,
                             const std::vector<qvntools::GpuRef>& gpus,
                             const qvntools::ReadOptions& options,
                             std::chrono::duration<double> timeout)
    : out_of_band_(session.out_of_band()),
      timeout_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)),
      first_read_at_ms_(qvntools::now_ms()),
      reader_(make_reader(out_of_band_, gpus, options)) {}

MachineReading MachineReader::read() {
  MachineReading machine;
  // The first reading began with the reader.
  machine.read_at_ms = first_read_at_ms_ != 0 ? first_read_at_ms_ : qvntools::now_ms();
  first_read_at_ms_ = 0;
  machine.out_of_band = out_of_band_;
  machine.gpus = reader_.read(std::chrono::steady_clock::now() + timeout_);
  // Every reading holds the driver's version, read once.
  machine.driver_version = machine.gpus.empty() || out_of_band_
                               ? qvntools::TextValue{qvntools::Reason::kNotSupported, ""}
                               : machine.gpus.front().driver_version;
  return machine;
}

}  // namespace qvnsmi
