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

// The fields of --query-compute-apps, in the order of --help.
struct AppField {
  const char* name;  // "used_memory"
  const char* unit;  // "MiB", "" for none
};
const std::vector<AppField>& app_fields();
// The field of a name, or nullptr.
const AppField* find_app_field(const std::string& name);

// The CSV header line of --query-compute-apps.
std::string app_header(const std::vector<const AppField*>& fields, bool units);
// One CSV line per process per GPU, each GPU's in the library's order.
std::string app_lines(const MachineReading& machine, const std::vector<const AppField*>& fields,
                      bool units);

}  // namespace qvnsmi

#endif  // QVNSMI_CSV_OUTPUT_H_
