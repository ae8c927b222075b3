// Handles of every GPU: the two of the registry, then the further ones.
// None of these operations prints or traces.
#include "qvnml.h"

#include <ctype.h>
#include <string.h>

#include "registry.h"

namespace {

struct Location {
  uint64_t domain = 0, bus = 0, device = 0, func = 0;
};

// `count` hexadecimal digits of either case at text[*at], moved past.
bool take_hex(const char* text, size_t* at, int count, uint64_t* out) noexcept {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    unsigned char c = static_cast<unsigned char>(text[*at]);
    if (!isxdigit(c)) return false;
    value = value * 16 + static_cast<uint64_t>(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
    ++*at;
  }
  *out = value;
  return true;
}

bool take_char(const char* text, size_t* at, char c) noexcept {
  if (text[*at] != c) return false;
  ++*at;
  return true;
}

// "DDDD:BB:DD.F", or "BB:DD.F" in domain 0; nothing before or after.
bool parse_location(const char* text, Location* out) noexcept {
  Location parsed;
  size_t at = 0;
  size_t length = strlen(text);
  if (length == 12 && !(take_hex(text, &at, 4, &parsed.domain) && take_char(text, &at, ':'))) {
    return false;
  }
  if (length != 12 && length != 7) return false;
  if (!take_hex(text, &at, 2, &parsed.bus) || !take_char(text, &at, ':') ||
      !take_hex(text, &at, 2, &parsed.device) || !take_char(text, &at, '.') ||
      !take_hex(text, &at, 1, &parsed.func)) {
    return false;
  }
  *out = parsed;
  return true;
}

// A record knows its location when start-up read a well-formed bus
// identifier or the out-of-band scan found its PCI device; the numbers of a
// record without either mean nothing.
bool location_known(const qvnml_device_t& record) noexcept {
  Location unused;
  return record.pci_dev != nullptr || parse_location(record.bus_id, &unused);
}

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_count_all(uint32_t* count) noexcept {
  if (count == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  *count = static_cast<uint32_t>(qvn::all_devices());
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_handle_by_index_all(uint32_t index,
                                                    qvnml_device_t** handle) noexcept {
  if (handle == nullptr || index >= static_cast<uint32_t>(qvn::all_devices())) {
    return QVNML_ERROR_INVALID_ARGUMENT;
  }
  *handle = qvn::device_at(static_cast<int>(index));
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_handle_by_pci_bus_id_all(const char* bus_id,
                                                         qvnml_device_t** handle) noexcept {
  if (bus_id == nullptr || handle == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  Location wanted;
  if (!parse_location(bus_id, &wanted)) return QVNML_ERROR_INVALID_ARGUMENT;
  for (int i = 0; i < qvn::all_devices(); ++i) {
    qvnml_device_t* record = qvn::device_at(i);
    if (location_known(*record) && record->domain == wanted.domain && record->bus == wanted.bus &&
        record->device == wanted.device && record->func == wanted.func) {
      *handle = record;
      return QVNML_SUCCESS;
    }
  }
  return QVNML_ERROR_NOT_FOUND;
}

}  // extern "C"
