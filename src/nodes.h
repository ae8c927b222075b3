// Attribute nodes of one GPU, named relative to the card path or the hwmon
// path of its device record. Reads and writes go through read_from_node
// and write_to_node; these helpers only form the paths and convert.
#ifndef QVN_SRC_NODES_H_
#define QVN_SRC_NODES_H_

#include <stddef.h>
#include <stdint.h>

#include "qvnml.h"

namespace qvn {

constexpr size_t kPathSize = 256;        // a longer path is cut to 255 characters
constexpr int32_t kNumberCapacity = 20;  // every numeric node is read with this capacity
constexpr size_t kTextSize = 256;        // room for the text of any node the readers use
// The whole text of any sysfs attribute: the kernel shows at most a page,
// and the node reader never reads past it.
constexpr size_t kAttributeSize = 4096;

// "dir/name" in a path buffer of kPathSize bytes.
class NodePath {
 public:
  NodePath(const char* dir, const char* name) noexcept;
  const char* c_str() const noexcept { return text_; }

 private:
  char text_[kPathSize];
};

// The directory of a device record that a node lies in.
enum class Base { kCard, kHwmon };
const char* base_path(const qvnml_device_t& device, Base base) noexcept;

// Reads the node into out_text[capacity], emptied first; the node reader's
// result (0, or -1 with the text left empty).
int32_t read_node(const char* dir, const char* name, char* out_text, int32_t capacity) noexcept;

// The node's leading decimal number, low 32 bits; an unreadable node or a
// text without leading digits gives 0.
int32_t read_number(const char* dir, const char* name) noexcept;

// A node of the hwmon path read into one number field of a record.
template <typename Record, typename Field>
struct FieldNode {
  const char* node;
  Field Record::*field;
};

// Reads the nodes in table order, each into its field.
template <typename Record, typename Field, size_t kCount>
void read_fields(const qvnml_device_t& device, const FieldNode<Record, Field> (&table)[kCount],
                 Record* out) noexcept {
  for (const FieldNode<Record, Field>& row : table) {
    out->*row.field = static_cast<Field>(read_number(device.hwmon_path, row.node));
  }
}

// Stores the number of a node of the hwmon path at *out; the result of the
// getters that read one number.
qvnml_return_t get_hwmon_number(const qvnml_device_t* handle, const char* name,
                                int32_t* out) noexcept;

// Writes the text unchanged to the node; true when the driver took it.
bool write_node(const char* dir, const char* name, const char* text) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_NODES_H_
