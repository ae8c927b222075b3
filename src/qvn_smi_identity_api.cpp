// Identity readings: one node each, a text or a number. None of these
// operations writes trace lines of its own, and none looks at the node
// reader's result: an unreadable node gives an empty text or 0.
#include "qvnml.h"

#include <string.h>

#include "driver_values.h"
#include "nodes.h"
#include "text.h"

namespace {

struct TextNode {
  const qvn::DriverNode& node;
  int32_t capacity;  // the caller's buffer holds at least this many bytes
};

constexpr TextNode kVbios = {qvn::nodes::kVbios, 50};
constexpr TextNode kChipId = {qvn::nodes::kChipId, 20};
constexpr TextNode kProductName = {qvn::nodes::kProductName, 16};
constexpr TextNode kFwVer = {qvn::nodes::kFwVer, 20};
constexpr TextNode kLinkSpeed = {qvn::nodes::kLinkSpeedCurrent, 20};
constexpr TextNode kPrimaryId = {qvn::nodes::kPrimaryId, 20};
constexpr TextNode kPrimaryCoreId = {qvn::nodes::kPrimaryCoreId, 20};
constexpr TextNode kAsciType = {qvn::nodes::kAsciType, 20};

// Reads the node and hands its whole text, terminator included, to out.
qvnml_return_t get_node_text(const qvnml_device_t* handle, const TextNode& row,
                             char* out) noexcept {
  if (handle == nullptr || out == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  char text[qvn::kTextSize];
  qvn::read_node(*handle, row.node, text, row.capacity);
  memcpy(out, text, strlen(text) + 1);
  return QVNML_SUCCESS;
}

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_num_gpu_cores(qvnml_device_t* handle, int32_t* cores) noexcept {
  if (handle == nullptr || cores == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  // An unknown code leaves the caller's number alone.
  qvn::cores_of_code(qvn::read_number(*handle, qvn::nodes::kGpuCore), cores);
  return QVNML_SUCCESS;
}

// The chip id stays in the record; one longer than the field is cut to fit.
qvnml_return_t qvnml_device_get_uuid(qvnml_device_t* handle) noexcept {
  if (handle == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  char text[qvn::kTextSize];
  qvn::read_node(*handle, kChipId.node, text, kChipId.capacity);
  qvn::copy_text(handle->uuid, sizeof handle->uuid, text);
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_gddr_count(qvnml_device_t* handle, int32_t* count) noexcept {
  return qvn::get_node_number(handle, qvn::nodes::kGddrCount, count);
}

qvnml_return_t qvnml_device_get_vbios_version(qvnml_device_t* handle, char* text) noexcept {
  return get_node_text(handle, kVbios, text);
}

qvnml_return_t qvnml_device_get_serial(qvnml_device_t* handle, char* text) noexcept {
  return get_node_text(handle, kChipId, text);
}

qvnml_return_t qvnml_device_get_product_name(qvnml_device_t* handle, char* text) noexcept {
  return get_node_text(handle, kProductName, text);
}

qvnml_return_t qvnml_device_get_fw_ver(qvnml_device_t* handle, char* text) noexcept {
  return get_node_text(handle, kFwVer, text);
}

qvnml_return_t qvnml_device_get_pcie_throughput(qvnml_device_t* handle, char* text) noexcept {
  return get_node_text(handle, kLinkSpeed, text);
}

qvnml_return_t qvnml_device_get_primary_id(qvnml_device_t* handle, char* text) noexcept {
  return get_node_text(handle, kPrimaryId, text);
}

qvnml_return_t qvnml_device_get_primary_core_id(qvnml_device_t* handle, char* text) noexcept {
  return get_node_text(handle, kPrimaryCoreId, text);
}

qvnml_return_t qvnml_device_get_asci_type(qvnml_device_t* handle, char* text) noexcept {
  return get_node_text(handle, kAsciType, text);
}

}  // extern "C"
