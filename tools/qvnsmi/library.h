// The library as the tool uses it: set up quiet (console lines to standard
// error only with -v, no trace log unless asked), the GPUs chosen with -i,
// and one reading of them.
#ifndef QVNSMI_LIBRARY_H_
#define QVNSMI_LIBRARY_H_

#include <string>
#include <vector>

#include "gpu_reading.h"
#include "options.h"

namespace qvnsmi {

// Owns the library's initialisation: qvnml_shutdown when it goes.
class LibrarySession {
 public:
  LibrarySession() = default;
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;
  ~LibrarySession();

  // Routes the console and the trace log, then initialises in-band or
  // out-of-band. kExitOk, or the status to end with (reported).
  int open(const Options& options);
  bool out_of_band() const { return out_of_band_; }

 private:
  bool open_ = false;
  bool out_of_band_ = false;
};

// The GPUs to show: every one, or those of -i in the order given (each
// once). kExitOk, or kExitNoSuchGpu (reported).
int select_gpus(const LibrarySession& session, const Options& options,
                std::vector<qvntools::GpuRef>* out);

// One reading of the chosen GPUs and of the driver as a whole.
struct MachineReading {
  bool out_of_band = false;
  qvntools::TextValue driver_version;
  std::vector<qvntools::GpuReading> gpus;
};

MachineReading read_machine(const LibrarySession& session,
                            const std::vector<qvntools::GpuRef>& gpus,
                            qvntools::ReadOptions options);

}  // namespace qvnsmi

#endif  // QVNSMI_LIBRARY_H_
