#include "formatted.h"

#include <cstdarg>
#include <cstdio>

namespace qvntools {

std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

}  // namespace qvntools
