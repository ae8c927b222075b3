// The list of the fields of --query-gpu (--help-query-gpu).
#ifndef QVNSMI_FIELD_LIST_H_
#define QVNSMI_FIELD_LIST_H_

#include <string>

namespace qvnsmi {

// --help-query-gpu: every field with its meaning and unit.
std::string render_field_list();

}  // namespace qvnsmi

#endif  // QVNSMI_FIELD_LIST_H_
