// The signals that stop a tool's loop or the exporter, SIGINT and SIGTERM,
// taken synchronously: the program blocks them and waits for them where it
// can stop cleanly, so that none cuts an output short.
#ifndef QVN_TOOLS_STOP_SIGNALS_H_
#define QVN_TOOLS_STOP_SIGNALS_H_

#include <signal.h>

#include <chrono>

namespace qvntools {

// SIGINT and SIGTERM.
sigset_t stop_signals();

// Waits until the deadline for one of the signals, which the caller blocks.
// True when one came first: it is taken, and is in *out_signal when that is
// given.
bool stop_signal_before(std::chrono::steady_clock::time_point deadline, const sigset_t& signals,
                        int* out_signal = nullptr);

}  // namespace qvntools

#endif  // QVN_TOOLS_STOP_SIGNALS_H_
