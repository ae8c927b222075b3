// The device monitor's output (dmon): a header, and a line per GPU per
// interval.
#ifndef QVNSMI_DMON_LINES_H_
#define QVNSMI_DMON_LINES_H_

#include <string>

#include "machine_reading.h"

namespace qvnsmi {

// What dmon shows: its groups of columns (-s) and the time before each
// line (-o).
struct DmonLayout {
  // The letters of the groups: p power and temperatures, f fan, c clocks,
  // u utilisation, m memory, e PCIe errors; shown in that order.
  std::string groups = "pfcum";
  bool date = false;  // -o D: YYYYMMDD before each line
  bool time = false;  // -o T: HH:MM:SS before each line
};

// Every letter of -s, in the order of the columns.
constexpr char kDmonGroups[] = "pfcume";

// The device monitor: the two header lines, and one line per GPU.
std::string dmon_header(const DmonLayout& layout);
std::string dmon_lines(const MachineReading& machine, const DmonLayout& layout);
// Data lines between two headers.
constexpr int kDmonHeaderEvery = 20;

}  // namespace qvnsmi

#endif  // QVNSMI_DMON_LINES_H_
