// printf-style formatting into a std::string, for the tools' texts.
#ifndef QVNTOOLS_FORMATTED_H_
#define QVNTOOLS_FORMATTED_H_

#include <string>

namespace qvntools {

// The text that printf would print, cut at 511 bytes (the tools' lines and
// reasons are far shorter).
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qvntools

#endif  // QVNTOOLS_FORMATTED_H_
