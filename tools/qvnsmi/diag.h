// diag, the health checks: the machine-wide presence check, the checks of
// each chosen GPU from one reading or a sample, the table or JSON, and the
// exit status a monitoring system acts on.
#ifndef QVNSMI_DIAG_H_
#define QVNSMI_DIAG_H_

#include <string>
#include <vector>

#include "library_session.h"
#include "options.h"

namespace qvnsmi {

// Runs the checks and writes their output. Never returns: once the output
// is written the process ends with _exit, so that a reader still stuck in
// the driver never meets qvnml_shutdown. The status: 0 when every check
// passed or was skipped, 6 for a warning, 7 for a failure, 3 when no GPU is
// in the driver and none on the bus (or -i names none).
[[noreturn]] void run_diag(const DiagRequest& request, const std::vector<std::string>& ids,
                           const LibrarySession& session);

}  // namespace qvnsmi

#endif  // QVNSMI_DIAG_H_
