/*
 * Reads a metrics text line by line and stops at the first fault with a reason. The small readers
 * share a cursor, passed by pointer, and leave it just past what they accepted. HELP and TYPE
 * lines fill the family table, and each sample is then checked against that table and against the
 * families and series before it. The samples keep the order of the text, and the lookups scan them
 * from front to back.
 */
#include "metrics.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>

namespace qvnexptest {
namespace {

// A digit may not come first: "up2" is a name, while "2up" reads as an empty one.
bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// Reads a metric or label name at text[*pos]; empty when there is none.
std::string read_name(const std::string& text, size_t* pos) {
  size_t start = *pos;
  while (*pos < text.size() && name_char(text[*pos], *pos == start)) ++*pos;
  return text.substr(start, *pos - start);
}

// Expects *pos on the '{' and leaves it after the '}'. After a failure the position means nothing,
// and the caller gives up the whole text.
bool read_labels(const std::string& line, size_t* pos, LabelSet* out, std::string* error) {
  ++*pos;  // '{'
  while (*pos < line.size() && line[*pos] != '}') {
    const std::string name = read_name(line, pos);
    if (name.empty() || line.compare(*pos, 2, "=\"") != 0) {
      *error = "bad label in: " + line;
      return false;
    }
    *pos += 2;
    std::string value;
    while (*pos < line.size() && line[*pos] != '"') {
      char c = line[(*pos)++];
      // An escape is consumed as a pair, so the quote in a\"b does not end the value. A backslash
      // at the very end of the line leaves the loop and is reported below as an unterminated
      // value.
      if (c == '\\') {
        if (*pos >= line.size()) break;
        const char e = line[(*pos)++];
        if (e == 'n') {
          c = '\n';
        } else if (e == '\\' || e == '"') {
          c = e;
        } else {
          *error = "bad escape in: " + line;
          return false;
        }
      }
      value += c;
    }
    if (*pos >= line.size()) {
      *error = "unterminated label value in: " + line;
      return false;
    }
    ++*pos;  // closing quote
    if (!out->emplace(name, value).second) {
      *error = "label " + name + " twice in: " + line;
      return false;
    }
    // A comma directly before the '}' is accepted too.
    if (*pos < line.size() && line[*pos] == ',') ++*pos;
  }
  if (*pos >= line.size()) {
    *error = "unterminated labels in: " + line;
    return false;
  }
  ++*pos;  // '}'
  return true;
}

bool read_value(const std::string& text, double* out) {
  if (text == "NaN") {
    *out = NAN;
  } else if (text == "+Inf") {
    *out = std::numeric_limits<double>::infinity();
  } else if (text == "-Inf") {
    *out = -std::numeric_limits<double>::infinity();
  } else {
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    // The number must reach the end of the text, so "1.5x" fails, and so does "12 1700000000", a
    // value with a timestamp. Empty text needs its own check, since there the end is reached
    // without any number.
    return !text.empty() && *end == '\0';
  }
  return true;
}

}  // namespace

// Labels that the caller does not name are ignored, so an empty set matches every sample of that
// name.
std::vector<Sample> Metrics::find(const std::string& name, const LabelSet& labels) const {
  std::vector<Sample> found;
  for (const Sample& sample : samples) {
    if (sample.name != name) continue;
    bool match = true;
    for (const auto& [key, value] : labels) {
      auto it = sample.labels.find(key);
      match = match && it != sample.labels.end() && it->second == value;
    }
    if (match) found.push_back(sample);
  }
  return found;
}

std::optional<double> Metrics::value(const std::string& name, const LabelSet& labels) const {
  const std::vector<Sample> found = find(name, labels);
  if (found.size() != 1) return std::nullopt;
  return found[0].value;
}

std::optional<Metrics> parse_metrics(const std::string& text, std::string* out_error) {
  if (text.empty() || text.back() != '\n') {
    *out_error = "the text does not end with a line end";
    return std::nullopt;
  }
  Metrics metrics;
  std::set<std::string> finished;  // families whose samples are behind us
  std::string current;
  std::set<std::pair<std::string, LabelSet>> series;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      // Both prefixes are 7 characters long, and line[2] below tells them apart by 'H' or 'T'.
      size_t pos = 7;
      const std::string name = read_name(line, &pos);
      if (name.empty() || pos >= line.size() || line[pos] != ' ') {
        *out_error = "bad comment: " + line;
        return std::nullopt;
      }
      Family& family = metrics.families[name];
      (line[2] == 'H' ? family.help : family.type) = line.substr(pos + 1);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    Sample sample;
    size_t pos = 0;
    sample.name = read_name(line, &pos);
    if (pos < line.size() && line[pos] == '{' &&
        !read_labels(line, &pos, &sample.labels, out_error)) {
      return std::nullopt;
    }
    if (sample.name.empty() || pos >= line.size() || line[pos] != ' ' ||
        !read_value(line.substr(pos + 1), &sample.value)) {
      *out_error = "bad sample: " + line;
      return std::nullopt;
    }
    // HELP and TYPE must stand before the first sample of their family. The sample's full name is
    // looked up, so a name with a suffix needs its own entry.
    auto family = metrics.families.find(sample.name);
    if (family == metrics.families.end() || family->second.help.empty() ||
        (family->second.type != "gauge" && family->second.type != "counter")) {
      *out_error = "sample without HELP and TYPE: " + line;
      return std::nullopt;
    }
    if (sample.name != current) {
      // A name enters the set when its samples begin. In the order a, b, a the third sample
      // differs from current, but a is already in the set, so the family is split.
      if (!finished.insert(sample.name).second) {
        *out_error = "family " + sample.name + " is split";
        return std::nullopt;
      }
      current = sample.name;
    }
    // The label set is a sorted map, so {a="1",b="2"} and {b="2",a="1"} are the same series.
    if (!series.emplace(sample.name, sample.labels).second) {
      *out_error = "repeated series: " + line;
      return std::nullopt;
    }
    metrics.samples.push_back(std::move(sample));
  }
  return metrics;
}

}  // namespace qvnexptest
