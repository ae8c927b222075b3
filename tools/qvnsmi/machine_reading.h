// One reading of the chosen GPUs and of the driver as a whole, in-band or
// out-of-band: what every output shows. Each GPU is read on a worker of its
// own within the tool's deadline (--timeout), so that a GPU that hangs
// holds up no other GPU's values.
#ifndef QVNSMI_MACHINE_READING_H_
#define QVNSMI_MACHINE_READING_H_

#include <chrono>
#include <vector>

#include "deadline_reader.h"
#include "gpu_reading.h"
#include "library_session.h"

namespace qvnsmi {

struct MachineReading {
  int64_t read_at_ms = 0;  // when the reading began: milliseconds since the epoch
  bool out_of_band = false;
  qvntools::TextValue driver_version;
  std::vector<qvntools::GpuReading> gpus;
};

// Reads a set of GPUs, each within the deadline, as often as asked (a loop
// keeps one reader): a GPU that did not answer in time is its timed-out
// reading (its start-up facts, every other value kTimeout), and while it
// is still being read, a later read waits on that same read instead of
// starting another, so a hung GPU costs one thread however long the loop.
class MachineReader {
 public:
  MachineReader(const LibrarySession& session, const std::vector<qvntools::GpuRef>& gpus,
                const qvntools::ReadOptions& options, std::chrono::duration<double> timeout);

  // Every GPU afresh, within the deadline from now; in-band, the first
  // reading begins when the reader is made.
  MachineReading read();
  // GPUs (and the driver's version) whose read is still inside the library:
  // while there is one, the library must not be shut down nor initialised
  // again, and the tool ends with _exit.
  size_t stuck() const { return reader_.stuck(); }

 private:
  bool out_of_band_;
  std::chrono::steady_clock::duration timeout_;
  int64_t first_read_at_ms_;  // 0 once the first reading was handed out
  qvntools::DeadlineReader reader_;
};

}  // namespace qvnsmi

#endif  // QVNSMI_MACHINE_READING_H_
