// A strict reader of the Prometheus text format 0.0.4, for checking every
// answer of the exporter (promtool is the referee where one process a text
// is affordable; this reader checks thousands of answers in a load run).
#ifndef QVN_TESTS_EXPORTER_METRICS_H_
#define QVN_TESTS_EXPORTER_METRICS_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvnexptest {

using LabelSet = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  LabelSet labels;
  double value = 0;
};

struct Family {
  std::string help;
  std::string type;
};

struct Metrics {
  std::map<std::string, Family> families;
  std::vector<Sample> samples;

  // Samples of a family whose labels include every given one.
  std::vector<Sample> find(const std::string& name, const LabelSet& labels = {}) const;
  // The value of the one sample that matches, or nothing (also when several match).
  std::optional<double> value(const std::string& name, const LabelSet& labels = {}) const;
};

// Parses a whole exposition. On any fault (a sample of a family without
// HELP and TYPE, a family split in two, a repeated series, bad escapes,
// a value that is no number, a text that does not end with a line end)
// returns nothing and says why in *out_error.
std::optional<Metrics> parse_metrics(const std::string& text, std::string* out_error);

}  // namespace qvnexptest

#endif  // QVN_TESTS_EXPORTER_METRICS_H_
