#include "repeat.h"

#include <signal.h>

#include <chrono>
#include <ctime>

#include "stop_signals.h"

namespace qvnsmi {
namespace {

// Waits for the interval; true when a stop signal ended the wait (it is
// taken, so it ends nothing else).
bool pause_for(double interval, const sigset_t& signals) {
  const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(interval));
  return qvntools::stop_signal_before(std::chrono::steady_clock::now() + length, signals);
}

}  // namespace

int repeat(double interval, int64_t count, const std::function<int(int64_t)>& output) {
  // Held for the whole loop: a signal during an output waits for the pause.
  const sigset_t signals = qvntools::stop_signals();
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &signals, &old_mask);
  int status = 0;
  for (int64_t n = 0; count < 0 || n < count; ++n) {
    status = output(n);
    if (status != 0) break;
    if (count >= 0 && n + 1 >= count) break;
    // A signal that came during the output is pending: the pause ends at once.
    if (pause_for(interval, signals)) break;
  }
  // A signal that came during the last output has done its work: take it
  // before the mask goes back, so that it ends nothing.
  const timespec none = {0, 0};
  while (sigtimedwait(&signals, nullptr, &none) > 0) {
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return status;
}

}  // namespace qvnsmi
