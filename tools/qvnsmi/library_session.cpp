#include "library_session.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "exit_status.h"
#include "library_notices.h"
#include "qvnml.h"

namespace qvnsmi {

LibrarySession::~LibrarySession() {
  if (open_) qvnml_shutdown();
}

int LibrarySession::open(const SessionSetup& setup) {
  // The library's console lines are for people: on standard error with -v,
  // else nowhere, so that standard output carries only the tool's output.
  qvnml_set_console(setup.verbose ? STDERR_FILENO : -1);
  if (setup.trace_log) {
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
  return kExitOk;
}

}  // namespace qvnsmi
