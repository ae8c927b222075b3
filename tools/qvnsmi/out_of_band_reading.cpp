#include "out_of_band_reading.h"

#include <pciaccess.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace qvnsmi {
namespace {

using qvntools::GpuReading;
using qvntools::NumberValue;
using qvntools::Reason;
using qvntools::TextValue;

NumberValue number_of(qvnml_return_t status, int64_t value) {
  NumberValue number;
  number.reason = qvntools::reason_of(status);
  if (number.reason == Reason::kNone) number.value = value;
  return number;
}

// Why a BAR4 window could not be read: only root may map it, so for
// anyone else the failure is a missing permission, not a fault.
Reason window_failure() {
  return geteuid() == 0 ? Reason::kFailed : Reason::kNoPermission;
}

qvnml_return_t status_of(Reason reason) {
  if (reason == Reason::kNone) return QVNML_SUCCESS;
  if (reason == Reason::kNoPermission) return QVNML_ERROR_NO_PERMISSION;
  return QVNML_ERROR_FAILED;
}

// A text that the out-of-band snapshot holds in a fixed field.
template <size_t N>
TextValue snapshot_text(const char (&field)[N]) {
  TextValue value;
  value.text.assign(field, strnlen(field, N));
  value.reason = value.text.empty() ? window_failure() : Reason::kNone;
  return value;
}

// The library writes the firmware word's three parts in hexadecimal
// ("v1.4.66" for 0x01040066); the driver, and so the in-band reading, in
// decimal ("1.4.102"). The out-of-band text is given in the in-band form.
TextValue in_band_firmware(TextValue value) {
  unsigned major = 0, minor = 0, patch = 0;
  int used = 0;
  if (value.reason != Reason::kNone ||
      sscanf(value.text.c_str(), "v%x.%x.%x%n", &major, &minor, &patch, &used) != 3 ||
      static_cast<size_t>(used) != value.text.size()) {
    return value;
  }
  value.text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  return value;
}

// What the firmware snapshot, taken at qvnml_out_of_band_init, holds: the
// identity texts, the clocks and the memory size. An empty name means the
// firmware's windows could not be mapped: then none of it is known.
void read_snapshot(qvnml_device_t* handle, GpuReading* reading) {
  reading->name = snapshot_text(handle->oob_name);
  const Reason snapshot = reading->name.reason;
  const qvnml_return_t snapshot_status = status_of(snapshot);
  reading->vbios = snapshot == Reason::kNone ? snapshot_text(handle->oob_vbios_version)
                                             : TextValue{snapshot, ""};
  reading->fw_version = snapshot == Reason::kNone
                            ? in_band_firmware(snapshot_text(handle->oob_fw_ver))
                            : TextValue{snapshot, ""};
  // The snapshot's clocks are in MHz; the fields carry the driver's Hz.
  constexpr int64_t kHzPerMhz = 1000000;
  const std::pair<qvnml_field_t, int32_t> clocks[] = {
      {QVNML_FI_CLOCK_GDDR_PHYS, handle->oob_gddr_phys_freq},
      {QVNML_FI_CLOCK_GFX, handle->oob_gfx_freq},
      {QVNML_FI_CLOCK_ACPU, handle->oob_acpu_freq},
      {QVNML_FI_CLOCK_CMCU, handle->oob_cmcu_freq},
      {QVNML_FI_CLOCK_NDF, handle->oob_ndf_freq}};
  for (const auto& [field, mhz] : clocks) {
    reading->numbers[field] = number_of(snapshot_status, int64_t{mhz} * kHzPerMhz);
  }
  reading->numbers[QVNML_FI_MEM_FB_TOTAL] =
      number_of(snapshot_status, static_cast<int64_t>(handle->oob_fb_total));
}

// The PCI location and device ID come from the scan, which listed the
// device from the bus without mapping anything: they are known to every
// user, also when the snapshot (root only) could not be taken.
void read_location(qvnml_device_t* handle, GpuReading* reading) {
  const pci_device* device = handle->pci_dev;
  const struct {
    NumberValue* number;
    uint64_t value;
  } location[] = {{&reading->pci_domain, device->domain},
                  {&reading->pci_bus, device->bus},
                  {&reading->pci_device, device->dev},
                  {&reading->pci_function, device->func},
                  {&reading->pci_device_id, device->device_id}};
  for (const auto& part : location) {
    *part.number = number_of(QVNML_SUCCESS, static_cast<int64_t>(part.value));
  }
  reading->bus_id = {Reason::kNone, out_of_band_bus_id(handle)};
}

// The live readings: 0 when the window was mapped and released.
void read_live(qvnml_device_t* handle, GpuReading* reading) {
  const auto live = [](int32_t rc, int64_t value) {
    return number_of(rc == 0 ? QVNML_SUCCESS : status_of(window_failure()), value);
  };
  qvnml_temper_info_t temper = {};
  const int32_t temp_rc = qvnml_device_get_temp_info_by_out_of_band(handle, &temper);
  reading->numbers[QVNML_FI_TEMP_INPUT] = live(temp_rc, temper.temp_input);
  int32_t voltage = 0;
  const int32_t voltage_rc = qvnml_device_get_power_info_by_out_of_band(handle, &voltage);
  reading->numbers[QVNML_FI_VOLTAGE] = live(voltage_rc, voltage);
  int32_t fan = 0;
  const int32_t fan_rc = qvnml_device_get_fan_speed_by_out_of_band(handle, &fan);
  reading->numbers[QVNML_FI_FAN_SPEED] = live(fan_rc, fan);
}

}  // namespace

std::string out_of_band_bus_id(const qvnml_device_t* handle) {
  const pci_device* device = handle->pci_dev;
  char bus_id[32];
  snprintf(bus_id, sizeof bus_id, "%04x:%02x:%02x.%x", static_cast<unsigned>(device->domain),
           static_cast<unsigned>(device->bus), static_cast<unsigned>(device->dev),
           static_cast<unsigned>(device->func));
  return bus_id;
}

std::vector<qvnml_device_t*> out_of_band_gpus() {
  std::vector<qvnml_device_t*> handles;
  uint32_t count = 0;
  if (qvnml_device_get_count_all(&count) != QVNML_SUCCESS) return handles;
  for (uint32_t i = 0; i < count; ++i) {
    qvnml_device_t* handle = nullptr;
    if (qvnml_device_get_handle_by_index_all(i, &handle) == QVNML_SUCCESS && handle->pci_dev)
      handles.push_back(handle);
  }
  return handles;
}

GpuReading read_gpu_out_of_band(uint32_t index, qvnml_device_t* handle) {
  GpuReading reading = qvntools::missing_reading(index, handle, Reason::kNotSupported);
  reading.out_of_band = true;
  reading.read_at_ms = qvntools::now_ms();
  read_snapshot(handle, &reading);
  read_location(handle, &reading);
  read_live(handle, &reading);
  return reading;
}

GpuReading timed_out_out_of_band(const qvntools::GpuRef& gpu) {
  GpuReading reading = qvntools::missing_reading(gpu.index, gpu.handle, Reason::kTimeout);
  reading.out_of_band = true;
  reading.timed_out = true;
  reading.read_at_ms = qvntools::now_ms();  // the reading given up at its deadline
  reading.name = snapshot_text(gpu.handle->oob_name);
  read_location(gpu.handle, &reading);
  if (reading.name.reason == Reason::kNone) {
    reading.pci_device_id =
        number_of(QVNML_SUCCESS, static_cast<int64_t>(gpu.handle->pci_device_id));
  }
  return reading;
}

}  // namespace qvnsmi
