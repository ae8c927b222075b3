#include "text_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "field_display.h"
#include "utf8.h"

namespace qvnsmi {
namespace {

// The code point of the UTF-8 sequence at text[i], and its length. The
// texts are valid UTF-8 (printable() made them so); a stray byte counts as
// one character of its own.
char32_t code_point(const std::string& text, size_t i, size_t* length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + n > text.size()) n = 1;
  char32_t point = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) point = (point << 6) | (byte(i + k) & 0x3F);
  *length = n;
  return point;
}

// Columns of one code point: the combining marks and zero-width
// characters take none, the wide blocks two.
size_t columns_of(char32_t c) {
  constexpr struct {
    char32_t first, last;
  } kZero[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
               {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
               {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}},
    kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},  {0x3400, 0x4DBF},
               {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},  {0xF900, 0xFAFF},
               {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F},
               {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  for (const auto& range : kZero) {
    if (c >= range.first && c <= range.last) return 0;
  }
  for (const auto& range : kWide) {
    if (c >= range.first && c <= range.last) return 2;
  }
  return 1;
}

// The bytes of the longest prefix of text that takes at most `columns`.
size_t prefix_within(const std::string& text, size_t columns) {
  size_t used = 0, i = 0;
  while (i < text.size()) {
    size_t length = 1;
    const size_t width = columns_of(code_point(text, i, &length));
    if (used + width > columns) break;
    used += width;
    i += length;
  }
  return i;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out = qvntools::valid_utf8(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

size_t display_width(const std::string& text) {
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    used += columns_of(code_point(text, i, &length));
    i += length;
  }
  return used;
}

std::string cut(const std::string& text, size_t width) {
  if (display_width(text) <= width) return text;
  // A column too narrow for the mark keeps what fits, its last column a '~'.
  if (width < 4) return width == 0 ? "" : text.substr(0, prefix_within(text, width - 1)) + "~";
  return text.substr(0, prefix_within(text, width - 3)) + "...";
}

std::string fit(const std::string& text, size_t width, bool right_aligned) {
  std::string shown = cut(text, width);
  const std::string padding(width - std::min(width, display_width(shown)), ' ');
  return right_aligned ? padding + shown : shown + padding;
}

const qvntools::FieldSpec& field(const char* name) {
  return *find_field(name);
}

}  // namespace qvnsmi
