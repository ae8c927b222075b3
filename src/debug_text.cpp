#include "debug_text.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "owners.h"
#include "text.h"

namespace qvn {
namespace {

// Without REG_NEWLINE, so each ".*" may run across lines.
constexpr char kUtilisationPattern[] =
    "GPU[ ]*Utilisation:[ ]*([0-9]*)%.*TDM[ ]*Utilisation:[ ]*([0-9]*)%.*"
    "GEOM[ ]*Utilisation:[ ]*([0-9]*)%.*3D[ ]*Utilisation:[ ]*([0-9]*)%.*"
    "CDM[ ]*Utilisation:[ ]*([0-9]*)%.*";

// The flags of the library's pattern extraction.
constexpr int kExtractionFlags = REG_EXTENDED | REG_ICASE | REG_NEWLINE;

constexpr char kPoolWord[] = "GPU_LOCAL";

// The line that starts at `line`: its length without the line end, and the
// start of the next line (nullptr after the last).
size_t line_length(const char* line, const char** out_next) noexcept {
  const char* end = strchr(line, '\n');
  *out_next = end == nullptr ? nullptr : end + 1;
  return end == nullptr ? strlen(line) : static_cast<size_t>(end - line);
}

bool holds_pool_word(const char* line, size_t length) noexcept {
  constexpr size_t kWord = sizeof kPoolWord - 1;
  for (size_t at = 0; at + kWord <= length; ++at) {
    if (strncasecmp(line + at, kPoolWord, kWord) == 0) return true;
  }
  return false;
}

}  // namespace

int match_utilisation(const char* text, regmatch_t (&out_groups)[6]) noexcept {
  CompiledRegex regex;
  if (int rc = regex.compile(kUtilisationPattern, REG_EXTENDED | REG_ICASE)) return rc;
  return regexec(regex.get(), text, 6, out_groups, 0);
}

void form_debug_dump_path(char* out, size_t size, uint32_t minor) noexcept {
  snprintf(out, size, "/sys/kernel/debug/qvngpu/gpu%02u/debug_dump", minor);
}

// The pattern holds no line end of its own and "." does not cross one, but
// "\s" may: a match lies within one line and the next. The leftmost match of
// the whole text is the first window's match that starts in the window's
// first line.
int match_memory_pools(const char* text, MemoryFigures* out) noexcept {
  CompiledRegex regex;
  if (int rc = regex.compile(kMemoryPattern, kExtractionFlags)) return rc;
  char window[2 * kMaxDumpLine + 2];
  const char* next = nullptr;
  for (const char* line = text; line != nullptr; line = next) {
    size_t length = line_length(line, &next);
    if (length > kMaxDumpLine) length = kMaxDumpLine;
    if (!holds_pool_word(line, length)) continue;
    memcpy(window, line, length);
    size_t used = length;
    if (next != nullptr) {
      const char* after = nullptr;
      size_t second = line_length(next, &after);
      window[used++] = '\n';
      if (second > kMaxDumpLine) second = kMaxDumpLine;
      memcpy(window + used, next, second);
      used += second;
    }
    window[used] = '\0';
    regmatch_t match[5];
    if (regexec(regex.get(), window, 5, match, REG_NOTBOL) != 0) continue;
    if (match[0].rm_so >= static_cast<regoff_t>(length)) continue;  // the next window's
    for (int figure = 0; figure < 4; ++figure) {
      const regmatch_t& group = match[figure + 1];
      out->present[figure] =
          digits_i64(window + group.rm_so, static_cast<size_t>(group.rm_eo - group.rm_so),
                     &out->value[figure]);
    }
    return 0;
  }
  return REG_NOMATCH;
}

}  // namespace qvn
