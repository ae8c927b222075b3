#include "standard_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exit_status.h"

namespace qvnsmi {
namespace {

// The reader of a pipe is gone: end as the shell expects of a pipeline
// (status 141), whatever disposition of SIGPIPE the tool inherited.
[[noreturn]] void end_by_sigpipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  _exit(141);
}

}  // namespace

void hold_closed_output() {
  if (fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) return;
  // /dev/null opened for reading only: a write to it fails with EBADF.
  const int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (held != STDOUT_FILENO && held >= 0) {
    dup2(held, STDOUT_FILENO);
    close(held);
  }
}

int write_output(const std::string& text) {
  errno = 0;
  const size_t written = fwrite(text.data(), 1, text.size(), stdout);
  // fflush answers 0 when fwrite already met the error and kept nothing:
  // the stream's error flag tells.
  const bool failed = fflush(stdout) != 0 || written != text.size() || ferror(stdout);
  if (!failed) return kExitOk;
  const int error = errno;
  if (error == EPIPE) end_by_sigpipe();
  clearerr(stdout);
  fprintf(stderr, "qvnsmi: cannot write the output: %s\n", error ? strerror(error) : "write error");
  return kExitFailed;
}

}  // namespace qvnsmi
