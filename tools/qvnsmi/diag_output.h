// The outputs of diag: a table per GPU and one for the machine, each with
// its verdict line, or one JSON document (docs/qvnsmi-diag.schema.json).
#ifndef QVNSMI_DIAG_OUTPUT_H_
#define QVNSMI_DIAG_OUTPUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "health_checks.h"

namespace qvnsmi {

struct GpuDiagnosis {
  uint32_t index = 0;
  std::string bus_id;
  std::string name;
  qvntools::CheckResult result = qvntools::CheckResult::kPass;
  std::vector<qvntools::CheckOutcome> checks;
};

struct MachineDiagnosis {
  int level = 1;
  qvntools::CheckResult result = qvntools::CheckResult::kPass;  // the worst of every check
  qvntools::CheckOutcome presence;
  std::vector<std::string> missing;  // bus ids of the maker's GPUs without their card
  uint32_t unread = 0;               // GPUs beyond what the library reads
  std::vector<GpuDiagnosis> gpus;
};

std::string diag_table(const MachineDiagnosis& machine);
std::string diag_json(const MachineDiagnosis& machine);

}  // namespace qvnsmi

#endif  // QVNSMI_DIAG_OUTPUT_H_
