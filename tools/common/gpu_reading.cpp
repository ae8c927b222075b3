#include "gpu_reading.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

namespace qvntools {
namespace {

// The texts and numbers of a reading that are no field values, by the
// source that names them in the field table.
constexpr std::pair<TextSource, TextValue GpuReading::*> kTextMembers[] = {
    {TextSource::kName, &GpuReading::name},
    {TextSource::kBusId, &GpuReading::bus_id},
    {TextSource::kUuid, &GpuReading::uuid},
    {TextSource::kSerial, &GpuReading::serial},
    {TextSource::kVbios, &GpuReading::vbios},
    {TextSource::kFwVersion, &GpuReading::fw_version},
    {TextSource::kDriverVersion, &GpuReading::driver_version},
    {TextSource::kPrimaryId, &GpuReading::primary_id},
    {TextSource::kPrimaryCoreId, &GpuReading::primary_core_id},
    {TextSource::kAsicType, &GpuReading::asic_type},
    {TextSource::kMmbarType, &GpuReading::mmbar_type},
};
constexpr std::pair<TextSource, NumberValue GpuReading::*> kNumberMembers[] = {
    {TextSource::kMinorNumber, &GpuReading::minor_number},
    {TextSource::kPciDomain, &GpuReading::pci_domain},
    {TextSource::kPciBus, &GpuReading::pci_bus},
    {TextSource::kPciDevice, &GpuReading::pci_device},
    {TextSource::kPciFunction, &GpuReading::pci_function},
    {TextSource::kPciBdfid, &GpuReading::pci_bdfid},
    {TextSource::kPciDeviceId, &GpuReading::pci_device_id},
};

// What each reason shows: the marker of CSV and tables, the key of JSON and
// metric labels, and the footnote an operator reads.
struct ReasonTexts {
  const char* marker;
  const char* key;
  const char* note;
};
constexpr ReasonTexts kReasonTexts[] = {
    {"", "", ""},  // kNone
    {"[Not Supported]", "not_supported", "not provided by the driver for this GPU"},
    {"[Insufficient Permissions]", "no_permission", "needs root"},
    {"[N/A]", "read_failed", "could not be read (the driver's file is unreadable or malformed)"},
};
static_assert(std::size(kReasonTexts) == static_cast<size_t>(Reason::kFailed) + 1,
              "a row for each reason, in the order of Reason");

const ReasonTexts& texts_of(Reason reason) {
  return kReasonTexts[static_cast<size_t>(reason)];
}

// A text of a single reading: those give "" and success when the node is
// unreadable, so an empty text counts as missing.
TextValue text_of(qvnml_return_t status, const char* text) {
  TextValue value;
  value.reason = reason_of(status);
  if (value.reason == Reason::kNone) value.text = text;
  if (value.reason == Reason::kNone && value.text.empty()) value.reason = Reason::kFailed;
  return value;
}

// The single text readings fill a caller's buffer of a size they assume;
// this one is wider than any of them.
template <typename Reading>
TextValue read_text(qvnml_device_t* handle, Reading reading) {
  char text[256] = {};
  return text_of(reading(handle, text), text);
}

NumberValue number_of(qvnml_return_t status, int64_t value) {
  NumberValue number;
  number.reason = reason_of(status);
  if (number.reason == Reason::kNone) number.value = value;
  return number;
}

// A text that the out-of-band snapshot holds in a fixed field.
template <size_t N>
TextValue snapshot_text(const char (&field)[N]) {
  TextValue value;
  value.text.assign(field, strnlen(field, N));
  value.reason = value.text.empty() ? Reason::kFailed : Reason::kNone;
  return value;
}

// The driver's GPU statistics through the aggregate query, which asks
// /dev/dri/card0 whatever GPU it is given: only that GPU's are its own.
void read_statistics(GpuReading* reading) {
  const bool own =
      reading->minor_number.reason == Reason::kNone && reading->minor_number.value == 0;
  if (!own) {
    reading->statistics.fill({Reason::kNotSupported, 0});
    return;
  }
  qvnml_device_query_t query = {};
  if (qvnml_device_query(reading->handle, &query) == -1) {
    reading->statistics.fill({Reason::kFailed, 0});
    return;
  }
  static_assert(5 + 4 * std::extent_v<decltype(query.DMOSStatActive)> == kStatisticWords,
                "five words, then four runs of the DMOS statistics");
  size_t n = 0;
  const auto put = [&](uint64_t word) {
    reading->statistics[n++] = {Reason::kNone, static_cast<int64_t>(word)};
  };
  for (uint64_t word : {query.bValid, query.GpuStatActive, query.GpuStatBlocked, query.GpuStatIdle,
                        query.GpuStatCumulative}) {
    put(word);
  }
  for (const auto* run : {&query.DMOSStatActive, &query.DMOSStatBlocked, &query.DMOSStatIdle,
                          &query.DMOSStatCumulative}) {
    for (uint64_t word : *run) put(word);
  }
}

// A reading in which nothing is known yet, and nothing will be unless a
// source gives it: the state of every value out-of-band.
GpuReading unsupported_reading(uint32_t index, qvnml_device_t* handle) {
  GpuReading reading;
  reading.index = index;
  reading.handle = handle;
  const NumberValue none{Reason::kNotSupported, 0};
  const TextValue no_text{Reason::kNotSupported, ""};
  reading.numbers.fill(none);
  reading.statistics.fill(none);
  for (const auto& [source, member] : kTextMembers) reading.*member = no_text;
  for (const auto& [source, member] : kNumberMembers) reading.*member = none;
  reading.processes_reason = Reason::kNotSupported;
  return reading;
}

}  // namespace

Reason reason_of(qvnml_return_t status) {
  switch (status) {
    case QVNML_SUCCESS:
      return Reason::kNone;
    case QVNML_ERROR_NOT_SUPPORTED:
      return Reason::kNotSupported;
    case QVNML_ERROR_NO_PERMISSION:
      return Reason::kNoPermission;
    default:
      return Reason::kFailed;
  }
}

const char* reason_marker(Reason reason) {
  return texts_of(reason).marker;
}

const char* reason_key(Reason reason) {
  return texts_of(reason).key;
}

const char* reason_note(Reason reason) {
  return texts_of(reason).note;
}

std::vector<qvnml_device_t*> all_gpus() {
  std::vector<qvnml_device_t*> handles;
  uint32_t count = 0;
  if (qvnml_device_get_count_all(&count) != QVNML_SUCCESS) return handles;
  for (uint32_t i = 0; i < count; ++i) {
    qvnml_device_t* handle = nullptr;
    if (qvnml_device_get_handle_by_index_all(i, &handle) == QVNML_SUCCESS)
      handles.push_back(handle);
  }
  return handles;
}

qvnml_return_t read_processes(qvnml_device_t* handle, std::vector<qvnml_process_info_t>* out) {
  out->clear();
  // Processes may start between the two calls: ask again while they grow.
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint32_t count = static_cast<uint32_t>(out->size());
    qvnml_return_t rc =
        qvnml_device_get_processes(handle, &count, out->empty() ? nullptr : out->data());
    if (rc == QVNML_SUCCESS) {
      out->resize(count);
      return rc;
    }
    if (rc != QVNML_ERROR_INSUFFICIENT_SIZE) {
      out->clear();
      return rc;
    }
    out->resize(count + 8);
  }
  out->clear();
  return QVNML_ERROR_FAILED;
}

TextValue read_driver_version(qvnml_device_t* handle) {
  qvnml_driver_version_t version = {};
  TextValue value = text_of(qvnml_device_get_driver_version(handle, &version), version.kmd);
  if (value.text == "N/A") value = {Reason::kFailed, ""};
  return value;
}

namespace {

// Reads one GPU afresh, all but the driver's version.
GpuReading read_gpu(uint32_t index, qvnml_device_t* handle, ReadOptions options) {
  GpuReading reading;
  reading.index = index;
  reading.handle = handle;

  std::array<qvnml_field_value_t, QVNML_FI_COUNT> values{};
  for (uint32_t f = 0; f < QVNML_FI_COUNT; ++f) values[f].field = f;
  if (qvnml_device_get_field_values(handle, QVNML_FI_COUNT, values.data()) == QVNML_SUCCESS) {
    for (uint32_t f = 0; f < QVNML_FI_COUNT; ++f) {
      reading.numbers[f] = {reason_of(values[f].status), values[f].value};
    }
  }

  char name[64] = {};
  reading.name = text_of(qvnml_device_get_name(handle, name, sizeof name), name);
  qvnml_pci_info_t pci = {};
  reading.bus_id = text_of(qvnml_device_get_pci_info(handle, &pci), pci.bus_id);
  reading.serial = read_text(handle, qvnml_device_get_serial);
  reading.uuid = reading.serial;
  reading.vbios = read_text(handle, qvnml_device_get_vbios_version);
  reading.fw_version = read_text(handle, qvnml_device_get_fw_ver);
  if (options.details) {
    reading.primary_id = read_text(handle, qvnml_device_get_primary_id);
    reading.primary_core_id = read_text(handle, qvnml_device_get_primary_core_id);
    reading.asic_type = read_text(handle, qvnml_device_get_asci_type);
    reading.mmbar_type = read_text(handle, qvnml_device_get_pcie_mmbar_type);
  } else {
    const TextValue unread{Reason::kNotSupported, ""};
    reading.primary_id = reading.primary_core_id = reading.asic_type = reading.mmbar_type = unread;
  }
  uint32_t minor = 0;
  const qvnml_return_t minor_status = qvnml_device_get_minor_number(handle, &minor);
  reading.minor_number = number_of(minor_status, minor);
  const qvnml_return_t pci_status =
      reading.bus_id.reason == Reason::kNone ? QVNML_SUCCESS : QVNML_ERROR_FAILED;
  reading.pci_domain = number_of(pci_status, static_cast<int64_t>(pci.domain));
  reading.pci_bus = number_of(pci_status, static_cast<int64_t>(pci.bus));
  reading.pci_device = number_of(pci_status, static_cast<int64_t>(pci.device));
  reading.pci_function = number_of(pci_status, static_cast<int64_t>(pci.func));
  reading.pci_bdfid = number_of(pci_status, static_cast<int64_t>(pci.bdfid));
  reading.pci_device_id = {Reason::kNotSupported, 0};
  if (options.processes) {
    reading.processes_reason = reason_of(read_processes(handle, &reading.processes));
  }
  if (options.statistics) {
    read_statistics(&reading);
  } else {
    reading.statistics.fill({Reason::kNotSupported, 0});
  }
  return reading;
}

}  // namespace

std::vector<GpuReading> read_gpus(const std::vector<GpuRef>& gpus, ReadOptions options) {
  TextValue driver_version{Reason::kNotSupported, ""};
  if (options.driver_version && !gpus.empty()) {
    driver_version = read_driver_version(gpus.front().handle);
  }
  std::vector<GpuReading> readings;
  readings.reserve(gpus.size());
  for (const GpuRef& gpu : gpus) {
    readings.push_back(read_gpu(gpu.index, gpu.handle, options));
    readings.back().driver_version = driver_version;
  }
  return readings;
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
  GpuReading reading = unsupported_reading(index, handle);
  reading.out_of_band = true;

  // The snapshot names every GPU it could take; an empty name means the
  // firmware's windows could not be mapped.
  reading.name = snapshot_text(handle->oob_name);
  const Reason snapshot = reading.name.reason;
  const qvnml_return_t snapshot_status =
      snapshot == Reason::kNone ? QVNML_SUCCESS : QVNML_ERROR_FAILED;
  reading.vbios = snapshot == Reason::kNone ? snapshot_text(handle->oob_vbios_version)
                                            : TextValue{snapshot, ""};
  reading.fw_version =
      snapshot == Reason::kNone ? snapshot_text(handle->oob_fw_ver) : TextValue{snapshot, ""};
  // The snapshot's clocks are in MHz; the fields carry the driver's Hz.
  constexpr int64_t kHzPerMhz = 1000000;
  const std::pair<qvnml_field_t, int32_t> clocks[] = {
      {QVNML_FI_CLOCK_GDDR_PHYS, handle->oob_gddr_phys_freq},
      {QVNML_FI_CLOCK_GFX, handle->oob_gfx_freq},
      {QVNML_FI_CLOCK_ACPU, handle->oob_acpu_freq},
      {QVNML_FI_CLOCK_CMCU, handle->oob_cmcu_freq},
      {QVNML_FI_CLOCK_NDF, handle->oob_ndf_freq}};
  for (const auto& [field, mhz] : clocks) {
    reading.numbers[field] = number_of(snapshot_status, int64_t{mhz} * kHzPerMhz);
  }
  reading.numbers[QVNML_FI_MEM_FB_TOTAL] =
      number_of(snapshot_status, static_cast<int64_t>(handle->oob_fb_total));
  reading.pci_device_id = number_of(snapshot_status, static_cast<int64_t>(handle->pci_device_id));

  // The PCI location comes from the scan, which recorded the device.
  const struct {
    NumberValue* number;
    uint64_t value;
  } location[] = {{&reading.pci_domain, handle->domain},
                  {&reading.pci_bus, handle->bus},
                  {&reading.pci_device, handle->device},
                  {&reading.pci_function, handle->func}};
  for (const auto& part : location) {
    *part.number = number_of(snapshot_status, static_cast<int64_t>(part.value));
  }
  if (snapshot == Reason::kNone) {
    char bus_id[32];
    snprintf(bus_id, sizeof bus_id, "%04x:%02x:%02x.%x", static_cast<unsigned>(handle->domain),
             static_cast<unsigned>(handle->bus), static_cast<unsigned>(handle->device),
             static_cast<unsigned>(handle->func));
    reading.bus_id = {Reason::kNone, bus_id};
  } else {
    reading.bus_id = {snapshot, ""};
  }

  // The live readings: 0 when the window was mapped and released.
  const auto live = [](int32_t rc, int64_t value) {
    return number_of(rc == 0 ? QVNML_SUCCESS : QVNML_ERROR_FAILED, value);
  };
  qvnml_temper_info_t temper = {};
  const int32_t temp_rc = qvnml_device_get_temp_info_by_out_of_band(handle, &temper);
  reading.numbers[QVNML_FI_TEMP_INPUT] = live(temp_rc, temper.temp_input);
  int32_t voltage = 0;
  const int32_t voltage_rc = qvnml_device_get_power_info_by_out_of_band(handle, &voltage);
  reading.numbers[QVNML_FI_VOLTAGE] = live(voltage_rc, voltage);
  int32_t fan = 0;
  const int32_t fan_rc = qvnml_device_get_fan_speed_by_out_of_band(handle, &fan);
  reading.numbers[QVNML_FI_FAN_SPEED] = live(fan_rc, fan);
  return reading;
}

namespace {

FieldValue number_value(const NumberValue& number) {
  FieldValue value;
  value.reason = number.reason;
  value.number = number.value;
  return value;
}

FieldValue text_value(const TextValue& text) {
  FieldValue value;
  value.is_text = true;
  value.reason = text.reason;
  value.text = text.text;
  return value;
}

}  // namespace

FieldValue value_of(const GpuReading& reading, const FieldSpec& spec) {
  switch (spec.text) {
    case TextSource::kNone:
      return number_value(reading.numbers[spec.field]);
    case TextSource::kIndex:
      return number_value({Reason::kNone, reading.index});
    case TextSource::kStatistic:
      return number_value(reading.statistics[static_cast<size_t>(spec.word)]);
    default:
      break;
  }
  for (const auto& [source, member] : kNumberMembers) {
    if (source == spec.text) return number_value(reading.*member);
  }
  for (const auto& [source, member] : kTextMembers) {
    if (source == spec.text) return text_value(reading.*member);
  }
  return {};
}

const char* missing_note(const GpuReading& reading, const FieldSpec& spec, Reason reason) {
  // The driver's status file is its own as a whole, and the library gives
  // its utilisation to the GPU of minor number 0 alone.
  const bool utilisation = spec.text == TextSource::kNone && spec.field >= QVNML_FI_UTIL_GPU &&
                           spec.field <= QVNML_FI_UTIL_CDM;
  const bool other_gpu =
      reading.minor_number.reason == Reason::kNone && reading.minor_number.value != 0;
  if (reason == Reason::kNotSupported && utilisation && other_gpu) {
    return "the driver reports utilisation for the GPU of minor number 0 only";
  }
  return reason_note(reason);
}

}  // namespace qvntools
