// The CSV output of --query-gpu: lines of chosen fields for scripts. It
// always parses: texts are quoted, whatever the driver holds.
#ifndef QVNSMI_CSV_OUTPUT_H_
#define QVNSMI_CSV_OUTPUT_H_

#include <string>
#include <vector>

#include "machine_reading.h"

namespace qvnsmi {

// The CSV header line: each field's name, its unit in brackets when asked.
std::string csv_header(const std::vector<const qvntools::FieldSpec*>& fields, bool units);
// One CSV line per GPU.
std::string csv_lines(const MachineReading& machine,
                      const std::vector<const qvntools::FieldSpec*>& fields, bool units);

}  // namespace qvnsmi

#endif  // QVNSMI_CSV_OUTPUT_H_
