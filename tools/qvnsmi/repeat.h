// Repeated output (-l, dmon): an output, a pause, and so on, until the count
// is reached or SIGINT or SIGTERM arrives. A signal never cuts an output
// short: it is held until the pause, which it ends.
#ifndef QVNSMI_REPEAT_H_
#define QVNSMI_REPEAT_H_

#include <cstdint>
#include <functional>

namespace qvnsmi {

// Calls output(n) for n = 0, 1, ... with interval seconds between calls;
// stops after count calls (-1: no bound), at a signal, or when output
// returns a status other than 0, which it then returns. 0 at the end.
int repeat(double interval, int64_t count, const std::function<int(int64_t)>& output);

}  // namespace qvnsmi

#endif  // QVNSMI_REPEAT_H_
