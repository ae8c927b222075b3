// How the driver writes some of its values, for the single readings, the
// start-up steps and the field values alike: the core layout codes, the
// PCIe link rates, the AER files and the display connectors.
#ifndef QVN_SRC_DRIVER_VALUES_H_
#define QVN_SRC_DRIVER_VALUES_H_

#include <stddef.h>
#include <stdint.h>

#include "driver_nodes.h"

namespace qvn {

// The core node holds a code of the core layout: 0 stands for one core, 12
// for two, 123 for four. False (nothing stored) for any other code.
bool cores_of_code(int64_t code, int32_t* out_cores) noexcept;

// The PCIe generation of a link speed in GT/s; 0 for a rate no generation
// has.
int32_t generation_of_speed(double gt_per_s) noexcept;

// The AER file of one error class under the card path: its lines are
// "<name> <count>", the last one the class's total (the node's key).
struct AerNode {
  const DriverNode& node;
  int32_t capacity;  // what the text counters read of the file
};

// Indexed by qvnml_pcie_err_type_t.
inline constexpr AerNode kAerNodes[] = {
    {nodes::kAerCorrectable, 120},
    {nodes::kAerFatal, 250},
    {nodes::kAerNonfatal, 250},
};

// The total on the key's own line: the key at the start of a line, one
// blank, decimal digits. False when there is none or it overflows.
bool find_total(const char* text, const char* key, uint64_t* out_total) noexcept;

// The display connectors of a card, asked in this order.
inline constexpr const char* kConnectors[] = {"HDMI-A-1", "DP-1"};

// The status node of a connector: "<card path>/card<N>-<connector>/status".
void form_connector_path(char* out, size_t size, const char* card_path,
                         const char* connector) noexcept;

// A connector's status text, as the node reader leaves it, says a display
// is attached.
bool says_connected(const char* status) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_DRIVER_VALUES_H_
