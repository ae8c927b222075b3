/*
 * Turns metric samples into Prometheus exposition text. Exposition::add renders each sample at
 * once, with its label values escaped and its number formatted, and appends the line to its
 * family's buffer; text() then only joins the buffers under their HELP and TYPE lines. Samples of
 * different families may therefore arrive interleaved and still come out grouped. The name index
 * and the family vector must grow together, since the index holds positions in the vector.
 */
#include "prometheus_text.h"

#include <cmath>
#include <cstdio>

namespace qvnexporter {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence at the start of text, or 0 when it
// does not start with one (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, or a code point above U+10FFFF).
size_t utf8_sequence_length(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail every
  // range test below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first so that no byte past the end is read. E0 80 80 fails here, because
  // 0x80 is below the raised lower bound 0xA0.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

const char* type_name(qvntools::MetricType type) {
  return type == qvntools::MetricType::kCounter ? "counter" : "gauge";
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const size_t length = utf8_sequence_length(value);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is dropped, so the scan resumes at the very next one: E2 82 41 gives two
      // replacement characters and then "A".
      value.remove_prefix(1);
      continue;
    }
    const char c = value[0];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(value.data(), length);
    }
    value.remove_prefix(length);
  }
  return out;
}

std::string escape_help(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte cannot split a character, since every byte of a multi-byte UTF-8 sequence
  // is 0x80 or above. Double quotes stay as they are.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // The bound keeps the plain form to 15 digits, which fits the buffer; 1e300 in "%.0f" would not.
  // 3.0 gives "3", while 1e15 takes the other branch and gives "1e+15".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    snprintf(text, sizeof text, "%.0f", value);
  } else {
    snprintf(text, sizeof text, "%.15g", value);
  }
  return text;
}

void Exposition::add(std::string_view family, std::string_view help, qvntools::MetricType type,
                     const Labels& labels, double value) {
  // The current size is the position that a new family gets in the push_back below. For a known
  // name try_emplace changes nothing and yields the stored position.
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
