// The exit statuses the tool ends with, documented in --help and the man
// page: scripts rely on them.
#ifndef QVNSMI_EXIT_STATUS_H_
#define QVNSMI_EXIT_STATUS_H_

namespace qvnsmi {

enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,        // a reading or a setting failed
  kExitUsage = 2,         // the command line is wrong
  kExitNoSuchGpu = 3,     // -i names no GPU, or there is none
  kExitNoPermission = 4,  // a setting asked for by a user who is not root
  kExitOutOfRange = 5,    // a setting's value lies outside what the GPU accepts
  kExitDiagWarn = 6,      // diag: the worst result of the checks is a warning
  kExitDiagFail = 7,      // diag: a check failed (a read that failed or timed out too)
};

}  // namespace qvnsmi

#endif  // QVNSMI_EXIT_STATUS_H_
