// The JSON output (--json) for scripts: one document of the summary's or
// the report's fields. It always parses: texts are escaped, whatever the
// driver holds.
#ifndef QVNSMI_JSON_OUTPUT_H_
#define QVNSMI_JSON_OUTPUT_H_

#include <string>
#include <vector>

#include "machine_reading.h"

namespace qvnsmi {

// The fields of the summary (in-band or out-of-band) and of the report.
std::vector<const qvntools::FieldSpec*> summary_fields(bool out_of_band);
std::vector<const qvntools::FieldSpec*> report_fields();

// The place of a field in a GPU object: its name, or for a name that
// extends another field's at a dot, its last dot a '_' (fan.speed.percent
// beside fan.speed: fan.speed_percent).
std::string json_name(const qvntools::FieldSpec& spec);

// The document: versions, one object per GPU with the fields nested by the
// dots of their names (null, with the reason in "unavailable", when
// missing), and every GPU's processes. One line when compact.
std::string json_document(const MachineReading& machine,
                          const std::vector<const qvntools::FieldSpec*>& fields, bool compact);

}  // namespace qvnsmi

#endif  // QVNSMI_JSON_OUTPUT_H_
