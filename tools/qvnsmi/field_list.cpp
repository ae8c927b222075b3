/*
 * Builds the help text for field queries from the same field table that lookups by name search, so
 * a field added there is listed here without further change.
 */
#include "field_list.h"

#include "gpu_fields.h"

namespace qvnsmi {

using qvntools::FieldSpec;

std::string render_field_list() {
  std::string out =
      "Fields of --query-gpu=FIELD[,FIELD...], for --format=csv[,noheader][,nounits].\n"
      "The unit in brackets is the one of the values (nounits leaves it out). A value\n"
      "that is not available reads [Not Supported] when the driver does not provide\n"
      "it, [Insufficient Permissions] when it needs root, and [N/A] when it could not\n"
      "be read.\n";
  for (const FieldSpec& spec : qvntools::fields()) {
    out += "\n" + std::string(spec.name);
    // An empty unit means a field without one, which gets no brackets.
    if (*spec.unit) out += std::string(" [") + spec.unit + "]";
    out += std::string("\n    ") + spec.description + ".\n";
  }
  return out;
}

}  // namespace qvnsmi
