// The Prometheus text exposition format, version 0.0.4: metric families
// with their HELP and TYPE lines, each family's samples together, label
// values escaped in one place.
#ifndef QVN_TOOLS_EXPORTER_PROMETHEUS_TEXT_H_
#define QVN_TOOLS_EXPORTER_PROMETHEUS_TEXT_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gpu_fields.h"

namespace qvnexporter {

// The media type of the format, as the Content-Type of a scrape.
inline constexpr char kContentType[] = "text/plain; version=0.0.4";

struct Label {
  std::string name;
  std::string value;
};
using Labels = std::vector<Label>;

// A label value as the format carries it: backslash, double quote and line
// end escaped, and every byte that is not part of valid UTF-8 replaced by
// U+FFFD, since Prometheus refuses a whole scrape over one such value (a
// process name or a driver text can hold any bytes).
std::string escape_label_value(std::string_view value);

// A HELP text: backslash and line end escaped.
std::string escape_help(std::string_view text);

// A sample value: a whole number in plain digits, any other in at most 15
// significant digits (so that 840 mV shows as 0.84 V, not as the binary
// neighbour of 0.84), and NaN, +Inf, -Inf as the format spells them.
std::string format_value(double value);

// A family's name, HELP text and TYPE, as the exporter declares its own.
struct MetricFamily {
  const char* name;
  const char* help;
  qvntools::MetricType type;
};

// The samples of one exposition, grouped by family in the order in which
// each family first appears.
class Exposition {
 public:
  // Adds one sample. The first sample of a family fixes its HELP and TYPE.
  void add(std::string_view family, std::string_view help, qvntools::MetricType type,
           const Labels& labels, double value);
  void add(const MetricFamily& family, const Labels& labels, double value) {
    add(family.name, family.help, family.type, labels, value);
  }
  // The whole text; empty when no sample was added.
  std::string text() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    qvntools::MetricType type;
    std::string samples;  // lines, each ending in a line end
  };
  std::vector<Family> families_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace qvnexporter

#endif  // QVN_TOOLS_EXPORTER_PROMETHEUS_TEXT_H_
