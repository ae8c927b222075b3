#include "formatted.h"

#include <cstdarg>
#include <cstdio>

namespace qvntools {

std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  // The analyser loses va_start across the declaration's printf attribute.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above sets it
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

}  // namespace qvntools
