// The fields as qvnsmi shows them: found by the name a user types, and
// their numbers in display units.
#ifndef QVNSMI_FIELD_DISPLAY_H_
#define QVNSMI_FIELD_DISPLAY_H_

#include <cstdint>
#include <string>

#include "gpu_fields.h"

namespace qvnsmi {

// The field of a name, or nullptr.
const qvntools::FieldSpec* find_field(const std::string& name);

// A driver-unit number in display units, as text ("1100", "16.0").
std::string display_number(const qvntools::FieldSpec& spec, int64_t value);
// The same as a number, for JSON.
double display_value(const qvntools::FieldSpec& spec, int64_t value);

}  // namespace qvnsmi

#endif  // QVNSMI_FIELD_DISPLAY_H_
