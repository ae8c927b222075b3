/*
 * Joins a directory and a node name into a path, passes it to the node reader or writer, and
 * converts what comes back. The number readers build on read_node and leading_i32.
 */
#include "nodes.h"

#include <stdio.h>

#include "text.h"

namespace qvn {

NodePath::NodePath(const char* dir, const char* name) noexcept {
  snprintf(text_, sizeof text_, "%s/%s", dir, name);
}

const char* base_path(const qvnml_device_t& device, Base base) noexcept {
  return base == Base::kCard ? device.card_path : device.hwmon_path;
}

int32_t read_node(const char* dir, const char* name, char* out_text, int32_t capacity) noexcept {
  out_text[0] = '\0';
  return read_from_node(NodePath(dir, name).c_str(), out_text, capacity);
}

int32_t read_number(const char* dir, const char* name) noexcept {
  char text[kNumberCapacity];
  // The result can be ignored because a failed read leaves the text empty, which converts to 0.
  read_node(dir, name, text, sizeof text);
  return leading_i32(text);
}

qvnml_return_t get_hwmon_number(const qvnml_device_t* handle, const char* name,
                                int32_t* out) noexcept {
  // Only null arguments are errors; an unreadable node still gives success with 0.
  if (handle == nullptr || out == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  *out = read_number(handle->hwmon_path, name);
  return QVNML_SUCCESS;
}

bool write_node(const char* dir, const char* name, const char* text) noexcept {
  return write_to_node(NodePath(dir, name).c_str(), text) == 0;
}

}  // namespace qvn
