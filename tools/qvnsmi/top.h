// qvnsmi top: the live view of the chosen GPUs in the terminal, until q,
// Ctrl-C, SIGINT, SIGTERM or SIGHUP.
#ifndef QVNSMI_TOP_H_
#define QVNSMI_TOP_H_

#include <vector>

#include "gpu_reading.h"

namespace qvnsmi {

// kExitOk when standard input and output are a terminal, as the view
// needs; else kExitUsage (reported).
int check_top_terminal();

// Runs the view at this interval (seconds) on the terminal; kExitOk once it
// is ended, kExitFailed (reported) when the terminal's type is unknown. When a GPU's reader is
// still stuck in the driver at the end, the program ends here, without shutting the library down.
int run_top(const std::vector<qvntools::GpuRef>& gpus, double interval);

}  // namespace qvnsmi

#endif  // QVNSMI_TOP_H_
