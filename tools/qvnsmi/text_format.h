// What the outputs for people share: printf-style formatting into a
// string, texts made safe for a terminal and cut to a column, and the
// fields by name.
#ifndef QVNSMI_TEXT_FORMAT_H_
#define QVNSMI_TEXT_FORMAT_H_

#include <cstddef>
#include <string>

#include "formatted.h"
#include "gpu_fields.h"

namespace qvnsmi {

// The text that printf would print (at most 511 bytes).
using qvntools::format;

// A text as a terminal may show it: control characters become '?', bytes
// that are not UTF-8 U+FFFD.
std::string printable(const std::string& text);

// The columns a UTF-8 text takes on a terminal: two for a wide (East
// Asian, emoji) character, none for a combining mark, one for the rest.
size_t display_width(const std::string& text);

// A text cut to a display width, its end marked ("...") when cut, never
// inside a UTF-8 sequence.
std::string cut(const std::string& text, size_t width);

// A text cut to a display width and padded with blanks to it, on the right
// (left-aligned) or on the left (right-aligned).
std::string fit(const std::string& text, size_t width, bool right_aligned);

// The field of a name that the outputs know to be in the table.
const qvntools::FieldSpec& field(const char* name);

}  // namespace qvnsmi

#endif  // QVNSMI_TEXT_FORMAT_H_
