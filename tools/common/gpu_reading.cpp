#include "gpu_reading.h"

#include <cstring>

namespace qvntools {
namespace {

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
  switch (reason) {
    case Reason::kNone:
      return "";
    case Reason::kNotSupported:
      return "[Not Supported]";
    case Reason::kNoPermission:
      return "[Insufficient Permissions]";
    case Reason::kFailed:
      break;
  }
  return "[N/A]";
}

const char* reason_key(Reason reason) {
  switch (reason) {
    case Reason::kNone:
      return "";
    case Reason::kNotSupported:
      return "not_supported";
    case Reason::kNoPermission:
      return "no_permission";
    case Reason::kFailed:
      break;
  }
  return "read_failed";
}

const char* reason_note(Reason reason) {
  switch (reason) {
    case Reason::kNone:
      return "";
    case Reason::kNotSupported:
      return "this GPU's driver does not provide the value";
    case Reason::kNoPermission:
      return "reading the value needs root";
    case Reason::kFailed:
      break;
  }
  return "the value could not be read";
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
  reading.driver_version =
      options.driver_version ? read_driver_version(handle) : TextValue{Reason::kNotSupported, ""};
  if (options.processes) {
    reading.processes_reason = reason_of(read_processes(handle, &reading.processes));
  }
  return reading;
}

FieldValue value_of(const GpuReading& reading, const FieldSpec& spec) {
  FieldValue value;
  const TextValue* text = nullptr;
  switch (spec.text) {
    case TextSource::kNone: {
      const NumberValue& number = reading.numbers[spec.field];
      value.reason = number.reason;
      value.number = number.value;
      return value;
    }
    case TextSource::kIndex:
      value.reason = Reason::kNone;
      value.number = reading.index;
      return value;
    case TextSource::kName:
      text = &reading.name;
      break;
    case TextSource::kBusId:
      text = &reading.bus_id;
      break;
    case TextSource::kUuid:
      text = &reading.uuid;
      break;
    case TextSource::kSerial:
      text = &reading.serial;
      break;
    case TextSource::kVbios:
      text = &reading.vbios;
      break;
    case TextSource::kFwVersion:
      text = &reading.fw_version;
      break;
    case TextSource::kDriverVersion:
      text = &reading.driver_version;
      break;
  }
  value.is_text = true;
  value.reason = text->reason;
  value.text = text->text;
  return value;
}

}  // namespace qvntools
