#include "nodes.h"

#include <stdio.h>

#include "text.h"

namespace qvn {

NodePath::NodePath(const char* dir, const char* name) noexcept {
  snprintf(text_, sizeof text_, "%s/%s", dir, name);
}

NodePath::NodePath(const qvnml_device_t& device, const DriverNode& node) noexcept
    : NodePath(node_dir(device, node), node.name) {}

const char* node_dir(const qvnml_device_t& device, const DriverNode& node) noexcept {
  return node.dir == Dir::kHwmon ? device.hwmon_path : device.card_path;
}

int32_t read_node(const qvnml_device_t& device, const DriverNode& node, char* out_text,
                  int32_t capacity) noexcept {
  out_text[0] = '\0';
  return read_from_node(NodePath(device, node).c_str(), out_text, capacity);
}

int32_t read_number(const qvnml_device_t& device, const DriverNode& node) noexcept {
  char text[kNumberCapacity];
  read_node(device, node, text, sizeof text);
  return leading_i32(text);
}

qvnml_return_t get_node_number(const qvnml_device_t* handle, const DriverNode& node,
                               int32_t* out) noexcept {
  if (handle == nullptr || out == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  *out = read_number(*handle, node);
  return QVNML_SUCCESS;
}

bool write_node(const qvnml_device_t& device, const DriverNode& node, const char* text) noexcept {
  return write_to_node(NodePath(device, node).c_str(), text) == 0;
}

}  // namespace qvn
