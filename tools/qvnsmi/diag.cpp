#include "diag.h"

#include <unistd.h>

#include <cstdio>

#include "diag_output.h"
#include "diag_sampler.h"
#include "gpu_selection.h"
#include "health_checks.h"
#include "standard_output.h"

namespace qvnsmi {
namespace {

using qvntools::CheckResult;

// The bus ids of every GPU the library reads, for the presence check.
std::vector<std::string> library_bus_ids() {
  std::vector<std::string> ids;
  for (qvnml_device_t* handle : qvntools::all_gpus()) {
    qvnml_pci_info_t pci = {};
    if (qvnml_device_get_pci_info(handle, &pci) == QVNML_SUCCESS) ids.push_back(pci.bus_id);
  }
  return ids;
}

GpuDiagnosis diagnose(const GpuSampling& sampling, const DiagRequest& request) {
  qvntools::GpuSample sample;
  sample.first = &sampling.first;
  sample.last = &sampling.last;
  sample.sample_seconds = sampling.sample_seconds;
  sample.timed_out = sampling.timed_out;
  sample.slowest_read_seconds = sampling.slowest_read_seconds;
  sample.deadline_seconds = request.timeout;
  sample.level = request.level;
  GpuDiagnosis gpu;
  gpu.index = sampling.first.index;
  gpu.bus_id = sampling.first.bus_id.text;
  gpu.name = sampling.first.name.text;
  gpu.checks = qvntools::check_gpu(sample);
  gpu.result = qvntools::overall(gpu.checks);
  return gpu;
}

MachineDiagnosis diagnose_machine(const std::vector<qvntools::GpuRef>& gpus,
                                  const DiagRequest& request) {
  MachineDiagnosis machine;
  machine.level = request.level;
  machine.presence =
      qvntools::check_presence(qvntools::scan_bus_gpus(), library_bus_ids(),
                               qvntools::kLibraryGpuLimit, &machine.missing, &machine.unread);
  machine.result = qvntools::overall({machine.presence});
  for (const GpuSampling& sampling : sample_gpus(gpus, request)) {
    machine.gpus.push_back(diagnose(sampling, request));
    machine.result = qvntools::worse(machine.result, machine.gpus.back().result);
  }
  return machine;
}

int exit_status(CheckResult result) {
  switch (result) {
    case CheckResult::kFail:
      return kExitDiagFail;
    case CheckResult::kWarn:
      return kExitDiagWarn;
    default:
      return kExitOk;
  }
}

// Writes the whole output (a failed write said on standard error, a reader
// gone ending the tool by SIGPIPE); a failure to write it is a failure of
// the checks as far as a monitor can tell.
int emit(const std::string& text, int status) {
  return write_output(text) == kExitOk ? status : kExitDiagFail;
}

int diag(const DiagRequest& request, const std::vector<std::string>& ids,
         const LibrarySession& session) {
  std::vector<qvntools::GpuRef> gpus;
  // With no GPU in the driver, the bus alone tells whether any is missing;
  // -i has nothing to choose from then.
  if (!qvntools::all_gpus().empty()) {
    if (int rc = select_gpus(session, ids, &gpus); rc != kExitOk) return rc;
  }
  const MachineDiagnosis machine = diagnose_machine(gpus, request);
  // No GPU in the driver and none missing from it on the bus.
  if (gpus.empty() && machine.presence.result != CheckResult::kFail) {
    fprintf(stderr, "qvnsmi: no GPU found (is the qvngpu driver loaded?)\n");
    return kExitNoSuchGpu;
  }
  const std::string text = request.json ? diag_json(machine) : diag_table(machine);
  return emit(text, exit_status(machine.result));
}

}  // namespace

void run_diag(const DiagRequest& request, const std::vector<std::string>& ids,
              const LibrarySession& session) {
  const int status = diag(request, ids, session);
  fflush(stderr);
  _exit(status);
}

}  // namespace qvnsmi
