// The outputs for people: the summary table, the full report, the device
// monitor's lines and the list of fields.
#ifndef QVNSMI_TEXT_VIEWS_H_
#define QVNSMI_TEXT_VIEWS_H_

#include <string>

#include "machine_reading.h"

namespace qvnsmi {

// Every GPU on two lines and the processes below, N/A values footnoted once
// per reason. Out-of-band: the firmware snapshot and the live readings.
std::string render_summary(const MachineReading& machine);

// Every field of every GPU, grouped and labelled, then its processes.
std::string render_report(const MachineReading& machine);

// The device monitor: the two header lines, and one line per GPU.
std::string dmon_header();
std::string dmon_lines(const MachineReading& machine);
// Data lines between two headers.
constexpr int kDmonHeaderEvery = 20;

// --help-query-gpu: every field with its meaning and unit.
std::string render_field_list();

// A text as a terminal may show it: control characters become '?', bytes
// that are not UTF-8 U+FFFD.
std::string printable(const std::string& text);

}  // namespace qvnsmi

#endif  // QVNSMI_TEXT_VIEWS_H_
