// Driver texts and process names are bytes that need not be UTF-8; what
// the tools print is.
#ifndef QVN_TOOLS_UTF8_H_
#define QVN_TOOLS_UTF8_H_

#include <string>
#include <string_view>

namespace qvntools {

// The text with every byte that is not part of a valid UTF-8 sequence (a
// stray continuation byte, a truncated or overlong sequence, a surrogate,
// a code point above U+10FFFF) replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace qvntools

#endif  // QVN_TOOLS_UTF8_H_
