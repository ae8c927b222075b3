#include "text_format.h"

#include <cstdarg>
#include <cstdio>

#include "field_display.h"
#include "utf8.h"

namespace qvnsmi {
namespace {

// The length of a prefix of text of at most `bytes` bytes that does not end
// inside a UTF-8 sequence.
size_t utf8_prefix(const std::string& text, size_t bytes) {
  if (bytes >= text.size()) return text.size();
  // Back over continuation bytes to the start of the sequence cut.
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

}  // namespace

std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

std::string printable(const std::string& text) {
  std::string out = qvntools::valid_utf8(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string cut(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  return text.substr(0, utf8_prefix(text, width - 3)) + "...";
}

const qvntools::FieldSpec& field(const char* name) {
  return *find_field(name);
}

}  // namespace qvnsmi
