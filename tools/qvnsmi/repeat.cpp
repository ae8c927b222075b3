#include "repeat.h"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <ctime>

namespace qvnsmi {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for the interval; true when a stop signal ended the wait (it is
// taken, so it ends nothing else).
bool pause_for(double interval, const sigset_t& signals) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double whole = std::floor(interval);
  timespec end = {now.tv_sec + static_cast<time_t>(whole),
                  now.tv_nsec + static_cast<long>((interval - whole) * 1e9)};
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left = {end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) return false;
    const int taken = sigtimedwait(&signals, nullptr, &left);
    if (taken > 0) return true;
    if (errno == EAGAIN) return false;
    // EINTR: another signal's handler ran; wait for the rest.
  }
}

}  // namespace

int repeat(double interval, int64_t count, const std::function<int(int64_t)>& output) {
  // Held for the whole loop: a signal during an output waits for the pause.
  const sigset_t signals = stop_signals();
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
