// The outputs for scripts: CSV lines of chosen fields, and JSON documents.
// Both always parse: texts are quoted or escaped, whatever the driver holds.
#ifndef QVNSMI_MACHINE_VIEWS_H_
#define QVNSMI_MACHINE_VIEWS_H_

#include <string>
#include <vector>

#include "machine_reading.h"

namespace qvnsmi {

// The CSV header line: each field's name, its unit in brackets when asked.
std::string csv_header(const std::vector<const qvntools::FieldSpec*>& fields, bool units);
// One CSV line per GPU.
std::string csv_lines(const MachineReading& machine,
                      const std::vector<const qvntools::FieldSpec*>& fields, bool units);

// The fields of the summary (in-band or out-of-band) and of the report.
std::vector<const qvntools::FieldSpec*> summary_fields(bool out_of_band);
std::vector<const qvntools::FieldSpec*> report_fields();

// The document: versions, one object per GPU with the fields nested by the
// dots of their names (null, with the reason in "unavailable", when
// missing), and every GPU's processes. One line when compact.
std::string json_document(const MachineReading& machine,
                          const std::vector<const qvntools::FieldSpec*>& fields, bool compact);

}  // namespace qvnsmi

#endif  // QVNSMI_MACHINE_VIEWS_H_
