#include "formatted.h"

#include <cstdarg>
#include <cstdio>

namespace qvntools {

std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above sets it; the analyser
  // loses it across the printf attribute of the declaration
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

}  // namespace qvntools
