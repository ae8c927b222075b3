/*
 * Builds the notice from the mode the library reports as narrowed; a failed call and a mode of 0
 * both give an empty string.
 */
#include "library_notices.h"

#include <qvnml.h>

#include <cstdio>

namespace qvntools {

std::string trace_log_notice(const std::string& path) {
  uint32_t mode = 0;
  if (qvnml_get_trace_log_narrowed(&mode) != QVNML_SUCCESS || mode == 0) return "";
  char octal[16];
  snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return "the trace log " + path + " had mode " + octal +
         ", open to other users: it is now 0600, its owner's alone";
}

}  // namespace qvntools
