// The recorder: reads a machine with the driver (or a copy of its tree)
// and writes it down as a scenario that the virtual GPU replays. It walks
// the driver's trees (/sys/class/drm, following the links that lead out of
// them into the PCI device tree, /sys/kernel/debug/qvngpu, /dev/dri),
// issues the driver's statistics request on each DRM node, and reads the
// maker's devices on the PCI bus with their BAR4 windows. What it meets is
// recorded as it is: links as links, modes, errors as errors, a read that
// misses its deadline as a node with a delay; moving values are sampled
// and recorded as drift.
#ifndef QVNSIM_RECORDER_H_
#define QVNSIM_RECORDER_H_

#include <chrono>
#include <string>
#include <vector>

#include "scenario.h"

namespace qvnsim {

struct RecordOptions {
  std::string root;  // a copy of the machine's tree, laid out as the real paths; empty: /
  int samples = 3;   // reads of each moving value
  std::chrono::milliseconds interval{1000};  // between two samples
  std::chrono::milliseconds timeout{2000};   // each read's deadline
  bool redact = false;  // serial numbers, chip ids, uuids and process names as placeholders
};

struct Recording {
  Scenario scenario;
  std::vector<std::string> notes;  // what was not recorded as it is, for the user
  // A read still blocks in a worker that was abandoned: the process must
  // end with _exit once the scenario is written.
  bool reader_stuck = false;
};

// A node that misses the read deadline is recorded with this many times the
// deadline as its delay, so that a recording of the replay misses it too.
constexpr int kDelayPerDeadline = 2;

Recording record_machine(const RecordOptions& options);

}  // namespace qvnsim

#endif  // QVNSIM_RECORDER_H_
