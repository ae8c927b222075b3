/*
 * Looks fields up by exact name and scales the driver's integers by each field's divisor and
 * decimals; the text form builds on the numeric one, so both round alike.
 */
#include "field_display.h"

#include <cmath>
#include <cstdio>

namespace qvnsmi {

using qvntools::FieldSpec;

const FieldSpec* find_field(const std::string& name) {
  for (const FieldSpec& spec : qvntools::fields()) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

double display_value(const FieldSpec& spec, int64_t value) {
  double shown = static_cast<double>(value) / static_cast<double>(spec.divisor);
  if (spec.decimals == 0) return std::round(shown);
  const double scale = std::pow(10.0, spec.decimals);
  // With divisor 1000 and one decimal, 16049 becomes 16.049, then 160.49, 160 and 16.0.
  return std::round(shown * scale) / scale;
}

std::string display_number(const FieldSpec& spec, int64_t value) {
  // PCI ids read as the bus and lspci write them.
  if (spec.text == qvntools::TextSource::kPciDeviceId) {
    char id[32];
    snprintf(id, sizeof id, "0x%04llx", static_cast<unsigned long long>(value));
    return id;
  }
  // Skips the double, which cannot hold every integer above 2^53.
  if (spec.divisor == 1 && spec.decimals == 0) return std::to_string(value);
  char text[64];
  snprintf(text, sizeof text, "%.*f", spec.decimals, display_value(spec, value));
  return text;
}

}  // namespace qvnsmi
