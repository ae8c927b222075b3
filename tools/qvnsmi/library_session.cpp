#include "library_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "exit_status.h"
#include "gpu_reading.h"
#include "library_notices.h"
#include "qvnml.h"
#include "unique_fd.h"
#include "unread_gpus.h"

namespace qvnsmi {
namespace {

// The library opens its trace log at each event and drops an event it
// cannot write: the tool opens the path once, before any GPU is read, so
// that a path it cannot write ends it at once with the reason. Regular
// files only, as the library takes them; nothing is followed or waited for.
int check_trace_log(const std::string& path) {
  constexpr int kFlags =
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const qvntools::UniqueFd log(::open(path.c_str(), kFlags, 0600));
  std::string why;
  struct stat st = {};
  if (!log.valid()) {
    why = strerror(errno);
  } else if (fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  }
  if (why.empty()) return kExitOk;
  fprintf(stderr, "qvnsmi: cannot write the trace log %s: %s\n", path.c_str(), why.c_str());
  return kExitFailed;
}

}  // namespace

LibrarySession::~LibrarySession() {
  if (open_) qvnml_shutdown();
}

int LibrarySession::open(const SessionSetup& setup) {
  // The library's console lines are for people: on standard error with -v,
  // else nowhere, so that standard output carries only the tool's output.
  qvnml_set_console(setup.verbose ? STDERR_FILENO : -1);
  if (setup.trace_log) {
    if (int rc = check_trace_log(*setup.trace_log); rc != kExitOk) return rc;
    const qvnml_return_t rc = qvnml_set_trace_log(setup.trace_log->c_str());
    if (rc != QVNML_SUCCESS) {
      fprintf(stderr, "qvnsmi: cannot send the trace log to %s: %s\n", setup.trace_log->c_str(),
              qvnml_error_string(rc));
      return kExitFailed;
    }
    const std::string notice = qvntools::trace_log_notice(*setup.trace_log);
    if (!notice.empty()) fprintf(stderr, "qvnsmi: %s\n", notice.c_str());
  } else {
    // An operator's tool runs often: it does not grow a log by default.
    qvnml_set_trace_log(nullptr);
  }
  out_of_band_ = setup.out_of_band;
  if (out_of_band_) {
    qvnml_out_of_band_init();
  } else {
    qvnml_init();
  }
  open_ = true;
  report_unread_gpus();
  return kExitOk;
}

// GPUs beyond the library's limit are named on standard error, whatever
// the mode: an operator must not take 16 rows for the whole machine.
void LibrarySession::report_unread_gpus() const {
  const qvntools::GpuCount count = qvntools::count_gpus(qvntools::all_gpus().size(), out_of_band_);
  const std::string notice = qvntools::unread_notice(count, "not shown");
  if (!notice.empty()) fprintf(stderr, "qvnsmi: %s\n", notice.c_str());
}

void end_without_shutdown(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("qvnsmi: the output could not be written\n", stderr);
    if (status == kExitOk) status = kExitFailed;
  }
  fflush(stderr);
  _exit(status);
}

}  // namespace qvnsmi
