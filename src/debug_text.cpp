#include "debug_text.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "kept_pattern.h"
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

// Every match of the memory pattern starts with this word.
constexpr char kPoolWord[] = "GPU_LOCAL";
constexpr size_t kPoolWordLength = sizeof kPoolWord - 1;
constexpr size_t kPoolWordUnderscore = 3;  // where its '_' stands

// The first "GPU_LOCAL", in any case, in [from, end); end when there is
// none. The word is found by its '_', which has no case and is rare in a
// dump, so the search goes at memchr's pace.
const char* find_pool_word(const char* from, const char* end) noexcept {
  if (end - from < static_cast<ptrdiff_t>(kPoolWordLength)) return end;
  const char* last_underscore = end - (kPoolWordLength - kPoolWordUnderscore);
  for (const char* at = from + kPoolWordUnderscore; at <= last_underscore; ++at) {
    at = static_cast<const char*>(memchr(at, '_', static_cast<size_t>(last_underscore - at) + 1));
    if (at == nullptr) break;
    const char* word = at - kPoolWordUnderscore;
    if (strncasecmp(word, kPoolWord, kPoolWordLength) == 0) return word;
  }
  return end;
}

// The end of the line that `from` stands in: its line end, or the text's end.
const char* line_end_of(const char* from, const char* end) noexcept {
  const char* newline =
      static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(end - from)));
  return newline == nullptr ? end : newline;
}

// True when some line holds "GPU_LOCAL" more than once.
bool pool_word_repeats_on_a_line(const char* text, const char* end) noexcept {
  for (const char* word = find_pool_word(text, end); word != end;) {
    const char* next = find_pool_word(word + kPoolWordLength, end);
    if (next < line_end_of(word, end)) return true;
    word = next;
  }
  return false;
}

constexpr size_t count_dots(const char* pattern) {
  size_t dots = 0;
  for (const char* c = pattern; *c != '\0'; ++c) dots += *c == '.';
  return dots;
}

struct AnchoredPattern {
  char text[1 + sizeof kMemoryPattern + 3 * count_dots(kMemoryPattern)];
};

// The memory pattern anchored at the start of a text, for matching without
// REG_NEWLINE, where "^" matches at the text's start alone: each "." becomes
// a bracket that takes any character but the line end, as "." does with
// REG_NEWLINE (every "." of the pattern is a wildcard).
constexpr AnchoredPattern anchor_memory_pattern() {
  AnchoredPattern anchored{};
  size_t at = 0;
  anchored.text[at++] = '^';
  for (const char* c = kMemoryPattern; *c != '\0'; ++c) {
    if (*c != '.') {
      anchored.text[at++] = *c;
      continue;
    }
    for (char b : {'[', '^', '\n', ']'}) anchored.text[at++] = b;
  }
  anchored.text[at] = '\0';
  return anchored;
}
constexpr AnchoredPattern kAnchoredMemoryPattern = anchor_memory_pattern();
constexpr int kAnchoredFlags = REG_EXTENDED | REG_ICASE | REG_NOSUB;
constexpr int kUtilisationFlags = REG_EXTENDED | REG_ICASE;

// Each fixed pattern, compiled at its first use (C++ makes that first use
// safe from several threads).
const KeptPattern& kept_utilisation() noexcept {
  static const KeptPattern kept = keep_pattern(kUtilisationPattern, kUtilisationFlags);
  return kept;
}
const KeptPattern& kept_memory() noexcept {
  static const KeptPattern kept = keep_pattern(kMemoryPattern, kExtractionFlags);
  return kept;
}
const KeptPattern& kept_anchored_memory() noexcept {
  static const KeptPattern kept = keep_pattern(kAnchoredMemoryPattern.text, kAnchoredFlags);
  return kept;
}
const KeptPattern& kept_version() noexcept {
  static const KeptPattern kept = keep_pattern(kVersionPattern, kExtractionFlags);
  return kept;
}

}  // namespace

bool group_i64(const char* text, const regmatch_t& group, int64_t* out) noexcept {
  return digits_i64(text + group.rm_so, static_cast<size_t>(group.rm_eo - group.rm_so), out);
}

int match_utilisation(const char* text, regmatch_t (&out_groups)[6]) noexcept {
  FixedPattern regex(kept_utilisation(), kUtilisationPattern, kUtilisationFlags);
  if (regex.status() != 0) return regex.status();
  return regexec(regex.get(), text, 6, out_groups, 0);
}

const KeptPattern* kept_extraction_pattern(const char* pattern) noexcept {
  if (strcmp(pattern, kMemoryPattern) == 0) return &kept_memory();
  if (strcmp(pattern, kVersionPattern) == 0) return &kept_version();
  return nullptr;
}

void form_debug_dump_path(char* out, size_t size, uint32_t minor) noexcept {
  snprintf(out, size, "/sys/kernel/debug/qvngpu/gpu%02u/debug_dump", minor);
}

// Over the whole text, the extraction tries the pattern from every
// "GPU_LOCAL", and each try runs on to the end of its line. That is linear
// while no line holds the word twice, and then the whole text is left to
// the extraction. Otherwise it is quadratic (a line of 256 kB that holds the
// word every 10 bytes takes 18 s). But "." and the digits never match a line
// end and "\s" matches at most one, so a match lies within its first line
// and the next. And on one line, a match from any "GPU_LOCAL" means one from
// the line's first, whose ".*" takes in the text up to the later word. So
// the leftmost match starts at the first "GPU_LOCAL" of the first line
// where the anchored pattern matches from that word within the window that
// ends with the next line. Each line lies in two windows at most.
const char* memory_match_start(const char* text) noexcept {
  const char* end = text + strlen(text);
  if (!pool_word_repeats_on_a_line(text, end)) return text;
  FixedPattern anchored(kept_anchored_memory(), kAnchoredMemoryPattern.text, kAnchoredFlags);
  // Without memory for the pattern, the whole text is left to the extraction.
  if (anchored.status() != 0) return text;
  for (const char* word = find_pool_word(text, end); word != end;) {
    const char* line_end = line_end_of(word, end);
    const char* window_end = line_end == end ? end : line_end_of(line_end + 1, end);
    // REG_STARTEND bounds the try by the window's end, not the text's.
    regmatch_t window = {0, static_cast<regoff_t>(window_end - word)};
    if (regexec(anchored.get(), word, 1, &window, REG_STARTEND) == 0) return word;
    word = line_end == end ? end : find_pool_word(line_end + 1, end);
  }
  return end;
}

int match_memory_pools(const char* text, MemoryFigures* out) noexcept {
  FixedPattern regex(kept_memory(), kMemoryPattern, kExtractionFlags);
  if (regex.status() != 0) return regex.status();
  const char* start = memory_match_start(text);
  regmatch_t match[5];
  if (int rc = regexec(regex.get(), start, 5, match, REG_NOTBOL)) return rc;
  for (int figure = 0; figure < 4; ++figure) {
    out->present[figure] = group_i64(start, match[figure + 1], &out->value[figure]);
  }
  return 0;
}

}  // namespace qvn
