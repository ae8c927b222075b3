// The device monitor's output (dmon): a header, and a line per GPU per
// interval.
#ifndef QVNSMI_DMON_LINES_H_
#define QVNSMI_DMON_LINES_H_

#include <string>

#include "machine_reading.h"

namespace qvnsmi {

// The device monitor: the two header lines, and one line per GPU.
std::string dmon_header();
std::string dmon_lines(const MachineReading& machine);
// Data lines between two headers.
constexpr int kDmonHeaderEvery = 20;

}  // namespace qvnsmi

#endif  // QVNSMI_DMON_LINES_H_
