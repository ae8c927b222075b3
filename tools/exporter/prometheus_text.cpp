#include "prometheus_text.h"

#include <cmath>
#include <cstdio>

#include "utf8.h"

namespace qvnexporter {
namespace {

const char* type_name(qvntools::MetricType type) {
  return type == qvntools::MetricType::kCounter ? "counter" : "gauge";
}

// Backslash and line end escaped, and the double quote too when `quote`.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  return escaped(qvntools::valid_utf8(value), true);
}

std::string escape_help(std::string_view text) {
  return escaped(text, false);
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    snprintf(text, sizeof text, "%.0f", value);
  } else {
    snprintf(text, sizeof text, "%.15g", value);
  }
  return text;
}

void Exposition::add(std::string_view family, std::string_view help, qvntools::MetricType type,
                     const Labels& labels, double value) {
  auto [it, added] = index_.try_emplace(std::string(family), families_.size());
  if (added) families_.push_back({std::string(family), escape_help(help), type, {}});
  std::string& line = families_[it->second].samples;
  line += family;
  if (!labels.empty()) {
    line += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) line += ',';
      line += labels[i].name;
      line += "=\"";
      line += escape_label_value(labels[i].value);
      line += '"';
    }
    line += '}';
  }
  line += ' ';
  line += format_value(value);
  line += '\n';
}

std::string Exposition::text() const {
  std::string out;
  for (const Family& family : families_) {
    out += "# HELP " + family.name + " " + family.help + "\n";
    out += "# TYPE " + family.name + " " + type_name(family.type) + "\n";
    out += family.samples;
  }
  return out;
}

}  // namespace qvnexporter
