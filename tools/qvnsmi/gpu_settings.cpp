#include "gpu_settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "exit_status.h"
#include "standard_output.h"

namespace qvnsmi {
namespace {

// Calls the library's setter of the kind with the value in driver units.
qvnml_return_t write_setting(qvnml_device_t* handle, const SettingSpec& spec, int64_t value) {
  // For the graphics clock, 1500 MHz times 1000000 becomes the text "1500000000".
  const std::string text = std::to_string(value * spec.to_driver);
  if (spec.set_text) return spec.set_text(handle, text.c_str());
  // Zeroed, so that every field but the one chosen by the row holds an empty string.
  qvnml_temper_set_t temper = {};
  // The ranges keep every text within the record's four characters.
  snprintf(temper.*spec.temper_field, sizeof(temper.*spec.temper_field), "%s", text.c_str());
  return qvnml_device_set_temper_info(handle, &temper, spec.temper_type);
}

// Two results have to be good, that of the call and that of the field itself. On failure *out
// keeps its value.
bool read_field(qvnml_device_t* handle, qvnml_field_t field, int64_t* out) {
  // The status starts as failed, so an entry that the call leaves unfilled is not taken for a
  // reading of 0.
  qvnml_field_value_t value = {static_cast<uint32_t>(field), QVNML_ERROR_FAILED, 0};
  if (qvnml_device_get_field_values(handle, 1, &value) != QVNML_SUCCESS) return false;
  if (value.status != QVNML_SUCCESS) return false;
  *out = value.value;
  return true;
}

// The result of the lookup is not checked: the record starts zeroed, and while the bus id stays
// empty the name is just "GPU 0".
std::string gpu_name(const qvntools::GpuRef& gpu) {
  qvnml_pci_info_t pci = {};
  qvnml_device_get_pci_info(gpu.handle, &pci);
  return "GPU " + std::to_string(gpu.index) + (pci.bus_id[0] ? std::string(" ") + pci.bus_id : "");
}

// What the GPU holds of a setting now, in the option's unit, for a message:
// "150 W", or that it cannot be read.
std::string reported(const qvntools::GpuRef& gpu, const SettingSpec& spec) {
  int64_t now = 0;
  if (!read_field(gpu.handle, spec.readback, &now)) return "cannot be read";
  return value_text(spec, now / spec.to_driver);
}

// Why the driver refused a write. The library answers only that the
// setter failed; the error of the driver's file stays in errno, which the
// library's later steps do not touch when they succeed.
std::string refusal(qvnml_return_t rc, int driver_error) {
  if (rc == QVNML_ERROR_NO_PERMISSION) return "permission denied (the driver needs root)";
  if (driver_error == 0) return qvnml_error_string(rc);
  std::string why = std::string("the driver's error: ") + strerror(driver_error);
  if (driver_error == EINVAL || driver_error == ERANGE) why += " (the value was refused)";
  return why;
}

// Writes the setting; on failure says why and what the GPU reports now.
int write_checked(const SettingSpec& spec, int64_t value, const qvntools::GpuRef& gpu,
                  const std::string& who) {
  errno = 0;
  const qvnml_return_t rc = write_setting(gpu.handle, spec, value);
  const int driver_error = errno;
  if (rc == QVNML_SUCCESS) return kExitOk;
  fprintf(stderr, "qvnsmi: %s: the %s was not set: %s; the GPU reports %s\n", who.c_str(),
          spec.what, refusal(rc, driver_error).c_str(), reported(gpu, spec).c_str());
  return rc == QVNML_ERROR_NO_PERMISSION ? kExitNoPermission : kExitFailed;
}

// The library's threshold setter switches temperature control off and on
// again: a GPU whose control was off gets it back off, and is told so.
int restore_control_mode(int64_t mode_before, const qvntools::GpuRef& gpu, const std::string& who) {
  int64_t mode = 0;
  const bool known = read_field(gpu.handle, QVNML_FI_TEMP_CTRL_MODE, &mode);
  if (mode_before == 1) {
    if (known && mode == 1) return kExitOk;
    fprintf(stderr, "qvnsmi: %s: temperature control did not come back on (mode %lld)\n",
            who.c_str(), static_cast<long long>(mode));
    return kExitFailed;
  }
  if (known && mode == mode_before) return kExitOk;
  const SettingSpec& spec = spec_of(SettingKind::kTempMode);
  if (int rc = write_checked(spec, mode_before, gpu, who); rc != kExitOk) return rc;
  return write_output(who + ": temperature control mode set back to " +
                      std::to_string(mode_before) + ", as the GPU had it\n");
}

int apply_one(const SettingSpec& spec, int64_t value, const qvntools::GpuRef& gpu) {
  const std::string who = gpu_name(gpu);
  const std::string wanted = value_text(spec, value);
  const bool threshold = spec.temper_type != 0;
  // Unknown counts as on: the library's setter leaves control on.
  int64_t mode_before = 1;
  if (threshold && !read_field(gpu.handle, QVNML_FI_TEMP_CTRL_MODE, &mode_before)) mode_before = 1;
  if (spec.wait) {
    if (int rc = write_output(who + ": setting the " + spec.what + " to " + wanted + ", waiting " +
                              spec.wait + " for the driver...\n");
        rc != kExitOk)
      return rc;
  }
  if (int rc = write_checked(spec, value, gpu, who); rc != kExitOk) return rc;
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
  return threshold ? restore_control_mode(mode_before, gpu, who) : kExitOk;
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
      fprintf(stderr, "qvnsmi: %s: %s: outside the accepted range (%s); nothing was written\n",
              gpu_name(gpu).c_str(), typed.c_str(), range_text(spec, range).c_str());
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
