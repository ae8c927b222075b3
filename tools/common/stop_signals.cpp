/*
 * Builds the set of stop signals and waits for one with sigtimedwait, working out the time left
 * afresh on each pass so that interruptions never lengthen the wait.
 */
#include "stop_signals.h"

#include <cerrno>
#include <ctime>

namespace qvntools {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool stop_signal_before(std::chrono::steady_clock::time_point deadline, const sigset_t& signals,
                        int* out_signal) {
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Once the deadline has passed, a signal already pending is not taken: it stays pending for a
    // later call.
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // timespec wants nanoseconds below one second, so 2.5 s left becomes 2 and 500000000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    const timespec wait = {static_cast<time_t>(seconds.count()),
                           static_cast<long>(nanoseconds.count())};
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal > 0) {
      if (out_signal) *out_signal = signal;
      return true;
    }
    // EINTR: another signal's handler ran; EAGAIN: the wait ended, perhaps
    // a little early. Either way the deadline decides.
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

}  // namespace qvntools
