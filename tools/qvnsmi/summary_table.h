// The summary for people: a table of every GPU, its processes below, and
// the reasons of missing values in footnotes.
#ifndef QVNSMI_SUMMARY_TABLE_H_
#define QVNSMI_SUMMARY_TABLE_H_

#include <string>

#include "machine_reading.h"

namespace qvnsmi {

// Every GPU on two lines and the processes below, N/A values footnoted once
// per reason. Out-of-band: the firmware snapshot and the live readings.
std::string render_summary(const MachineReading& machine);

}  // namespace qvnsmi

#endif  // QVNSMI_SUMMARY_TABLE_H_
