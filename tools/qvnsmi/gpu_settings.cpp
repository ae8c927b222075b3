#include "gpu_settings.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "exit_status.h"
#include "standard_output.h"

namespace qvnsmi {
namespace {

// Calls the library's setter of the kind with the value in driver units.
qvnml_return_t write_setting(qvnml_device_t* handle, const SettingSpec& spec, int64_t value) {
  const std::string text = std::to_string(value * spec.to_driver);
  if (spec.set_text) return spec.set_text(handle, text.c_str());
  qvnml_temper_set_t temper = {};
  // The ranges keep every text within the record's four characters.
  snprintf(temper.*spec.temper_field, sizeof(temper.*spec.temper_field), "%s", text.c_str());
  return qvnml_device_set_temper_info(handle, &temper, spec.temper_type);
}

bool read_field(qvnml_device_t* handle, qvnml_field_t field, int64_t* out) {
  qvnml_field_value_t value = {static_cast<uint32_t>(field), QVNML_ERROR_FAILED, 0};
  if (qvnml_device_get_field_values(handle, 1, &value) != QVNML_SUCCESS) return false;
  if (value.status != QVNML_SUCCESS) return false;
  *out = value.value;
  return true;
}

std::string gpu_name(const qvntools::GpuRef& gpu) {
  qvnml_pci_info_t pci = {};
  qvnml_device_get_pci_info(gpu.handle, &pci);
  return "GPU " + std::to_string(gpu.index) + (pci.bus_id[0] ? std::string(" ") + pci.bus_id : "");
}

int apply_one(const SettingSpec& spec, int64_t value, const qvntools::GpuRef& gpu) {
  const std::string who = gpu_name(gpu);
  const std::string wanted = value_text(spec, value);
  if (spec.wait) {
    if (int rc = write_output(who + ": setting the " + spec.what + " to " + wanted + ", waiting " +
                              spec.wait + " for the driver...\n");
        rc != kExitOk)
      return rc;
  }
  const qvnml_return_t rc = write_setting(gpu.handle, spec, value);
  if (rc != QVNML_SUCCESS) {
    fprintf(stderr, "qvnsmi: %s: the %s was not set: %s\n", who.c_str(), spec.what,
            qvnml_error_string(rc));
    return rc == QVNML_ERROR_NO_PERMISSION ? kExitNoPermission : kExitFailed;
  }
  int64_t now = 0;
  if (!read_field(gpu.handle, spec.readback, &now)) {
    fprintf(stderr, "qvnsmi: %s: the %s was written, but cannot be read back\n", who.c_str(),
            spec.what);
    return kExitFailed;
  }
  if (now != value * spec.to_driver) {
    fprintf(stderr, "qvnsmi: %s: the %s was written as %s, but the GPU reports %s\n", who.c_str(),
            spec.what, wanted.c_str(), value_text(spec, now / spec.to_driver).c_str());
    return kExitFailed;
  }
  if (int rc = write_output(who + ": " + spec.what + " set to " + wanted + "; the GPU reports " +
                            wanted + "\n");
      rc != kExitOk)
    return rc;
  // A threshold ends with temperature control switched off and on again.
  int64_t mode = 0;
  const bool threshold = spec.temper_type != 0;
  if (threshold && (!read_field(gpu.handle, QVNML_FI_TEMP_CTRL_MODE, &mode) || mode != 1)) {
    fprintf(stderr, "qvnsmi: %s: temperature control did not come back on (mode %lld)\n",
            who.c_str(), static_cast<long long>(mode));
    return kExitFailed;
  }
  return kExitOk;
}

// Every value inside its range on every chosen GPU, before anything is
// written. kExitOk, or the status to end with (reported).
int check_ranges(const std::vector<SettingRequest>& settings,
                 const std::vector<qvntools::GpuRef>& gpus) {
  for (const SettingRequest& request : settings) {
    const SettingSpec& spec = spec_of(request.kind);
    for (const qvntools::GpuRef& gpu : gpus) {
      SettingRange range;
      if (!range_of(spec, gpu.handle, &range)) {
        fprintf(stderr, "qvnsmi: %s: the library gives no range of the %s; nothing was written\n",
                gpu_name(gpu).c_str(), spec.what);
        return kExitFailed;
      }
      if (in_range(range, request.value)) continue;
      const std::string option = spec.option;
      const std::string typed =
          option + (option.back() == '=' ? "" : " ") + std::to_string(request.value);
      fprintf(stderr, "qvnsmi: %s: outside the accepted range (%s); nothing was written\n",
              typed.c_str(), range_text(spec, range).c_str());
      return kExitOutOfRange;
    }
  }
  return kExitOk;
}

}  // namespace

int check_settings(const std::vector<SettingRequest>& settings) {
  if (!settings.empty() && geteuid() != 0) {
    fprintf(stderr, "qvnsmi: changing settings needs root; nothing was written\n");
    return kExitNoPermission;
  }
  return kExitOk;
}

int apply_settings(const std::vector<SettingRequest>& settings,
                   const std::vector<qvntools::GpuRef>& gpus) {
  if (int rc = check_ranges(settings, gpus); rc != kExitOk) return rc;
  int status = kExitOk;
  for (const SettingRequest& request : settings) {
    for (const qvntools::GpuRef& gpu : gpus) {
      const int rc = apply_one(spec_of(request.kind), request.value, gpu);
      if (status == kExitOk) status = rc;
    }
  }
  return status;
}

}  // namespace qvnsmi
