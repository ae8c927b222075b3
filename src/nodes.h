// Attribute nodes of one GPU, the rows of the driver's node table that lie
// under the card path or the hwmon path of its device record. Reads and
// writes go through read_from_node and write_to_node; these helpers only
// form the paths and convert.
#ifndef QVN_SRC_NODES_H_
#define QVN_SRC_NODES_H_

#include <stddef.h>
#include <stdint.h>

#include "driver_nodes.h"
#include "qvnml.h"

namespace qvn {

constexpr size_t kPathSize = 256;        // a longer path is cut to 255 characters
constexpr int32_t kNumberCapacity = 20;  // every numeric node is read with this capacity
constexpr size_t kTextSize = 256;        // room for the text of any node the readers use

// "dir/name" in a path buffer of kPathSize bytes.
class NodePath {
 public:
  NodePath(const char* dir, const char* name) noexcept;
  NodePath(const qvnml_device_t& device, const DriverNode& node) noexcept;
  const char* c_str() const noexcept { return text_; }

 private:
  char text_[kPathSize];
};

// The directory of the device record that a node lies in: the hwmon path
// for a node of Dir::kHwmon, the card path for every other node.
const char* node_dir(const qvnml_device_t& device, const DriverNode& node) noexcept;

// Reads the node into out_text[capacity], emptied first; the node reader's
// result (0, or -1 with the text left empty).
int32_t read_node(const qvnml_device_t& device, const DriverNode& node, char* out_text,
                  int32_t capacity) noexcept;

// The node's leading decimal number, low 32 bits; an unreadable node or a
// text without leading digits gives 0.
int32_t read_number(const qvnml_device_t& device, const DriverNode& node) noexcept;

// A node read into one number field of a record.
template <typename Record, typename Field>
struct FieldNode {
  const DriverNode& node;
  Field Record::*field;
};

// Reads the nodes in table order, each into its field.
template <typename Record, typename Field, size_t kCount>
void read_fields(const qvnml_device_t& device, const FieldNode<Record, Field> (&table)[kCount],
                 Record* out) noexcept {
  for (const FieldNode<Record, Field>& row : table) {
    out->*row.field = static_cast<Field>(read_number(device, row.node));
  }
}

// Stores the number of the node at *out; the result of the getters that
// read one number.
qvnml_return_t get_node_number(const qvnml_device_t* handle, const DriverNode& node,
                               int32_t* out) noexcept;

// Writes the text unchanged to the node; true when the driver took it.
bool write_node(const qvnml_device_t& device, const DriverNode& node, const char* text) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_NODES_H_
