// The runner: the command that `qvnsim run` starts on the virtual GPU and
// everything the command starts. A terminating signal sent to qvnsim
// (SIGTERM, SIGINT, SIGHUP) is passed on to the command, which is killed
// when it has not ended within the grace period (a terminal's interrupt
// reaches the command directly, and is left to it); when the driver model's server dies,
// the command is ended the same way. Processes the command leaves behind
// are reparented to qvnsim (a child subreaper) and ended before it returns,
// so none outlives the sandbox holding a file, a descriptor or a port.
#ifndef QVNSIM_RUNNER_H_
#define QVNSIM_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvnsim {

struct RunOptions {
  int user = -1;  // the user ID the command runs as; -1 keeps qvnsim's
  std::chrono::milliseconds grace{5000};
  pid_t server = -1;  // the driver model's server, watched while the command runs
};

struct RunOutcome {
  int status = 0;             // the command's, as a shell reports it (128 + signal)
  bool server_ended = false;  // the driver model's server died first
  int server_status = 0;      // its wait status then (it has been reaped)
};

// Runs the command to its end, and every process it left behind after it.
RunOutcome run_command(const std::vector<std::string>& command, const RunOptions& options);

}  // namespace qvnsim

#endif  // QVNSIM_RUNNER_H_
