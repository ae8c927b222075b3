// The full report for people (-q): every field, grouped and labelled.
#ifndef QVNSMI_FULL_REPORT_H_
#define QVNSMI_FULL_REPORT_H_

#include <string>

#include "machine_reading.h"

namespace qvnsmi {

// Every field of every GPU, grouped and labelled, then its processes.
std::string render_report(const MachineReading& machine);

}  // namespace qvnsmi

#endif  // QVNSMI_FULL_REPORT_H_
