// The GPUs that -i chooses among those the session found.
#ifndef QVNSMI_GPU_SELECTION_H_
#define QVNSMI_GPU_SELECTION_H_

#include <string>
#include <vector>

#include "gpu_reading.h"
#include "library_session.h"

namespace qvnsmi {

// The GPUs to show: every one when ids is empty, else those the ids name
// (indexes or PCI bus ids), in the order given, each once. kExitOk, or
// kExitNoSuchGpu or kExitUsage (reported).
int select_gpus(const LibrarySession& session, const std::vector<std::string>& ids,
                std::vector<qvntools::GpuRef>* out);

}  // namespace qvnsmi

#endif  // QVNSMI_GPU_SELECTION_H_
