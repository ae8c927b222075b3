#include "debug_text.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "owners.h"
#include "text.h"

namespace qvn {
namespace {

// ---- the fixed-format parsers ----

// A text and a stretch of one of its lines: from `begin` to the line's end.
struct Span {
  const char* text;
  size_t begin, end;
};

bool same_letters(const char* at, const char* word, size_t length) noexcept {
  return strncasecmp(at, word, length) == 0;
}

// The first `word` (any case) starting in [from, to) and ending by `to`;
// `to` when there is none.
size_t find_word(const char* text, size_t from, size_t to, const char* word) noexcept {
  const size_t length = strlen(word);
  const char first = static_cast<char>(tolower(static_cast<unsigned char>(word[0])));
  for (size_t at = from; at + length <= to; ++at) {
    // The first letter decides most places at once.
    if (tolower(static_cast<unsigned char>(text[at])) != first) continue;
    if (same_letters(text + at, word, length)) return at;
  }
  return to;
}

size_t digits_from(const char* text, size_t at, size_t end) noexcept {
  while (at < end && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// The white space of "\s" in the C locale.
bool is_white(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t line_end(const char* text, size_t from, size_t length) noexcept {
  const char* newline = static_cast<const char*>(memchr(text + from, '\n', length - from));
  return newline == nullptr ? length : static_cast<size_t>(newline - text);
}

// "Free Size: <digits>, Total Size: <digits>", each digit run whole.
struct PoolRecord {
  size_t start = 0;
  size_t free_begin = 0, free_end = 0;
  size_t total_begin = 0, total_end = 0;
};

constexpr char kFreeLabel[] = "Free Size: ";
constexpr char kTotalLabel[] = ", Total Size: ";
constexpr size_t kFreeLength = sizeof kFreeLabel - 1;
constexpr size_t kTotalLength = sizeof kTotalLabel - 1;

// The record that starts at `at`, if one does and it ends by `end`.
bool record_at(const char* text, size_t at, size_t end, PoolRecord* out) noexcept {
  if (at + kFreeLength > end || !same_letters(text + at, kFreeLabel, kFreeLength)) return false;
  PoolRecord record;
  record.start = at;
  record.free_begin = at + kFreeLength;
  record.free_end = digits_from(text, record.free_begin, end);
  if (record.free_end + kTotalLength > end ||
      !same_letters(text + record.free_end, kTotalLabel, kTotalLength)) {
    return false;
  }
  record.total_begin = record.free_end + kTotalLength;
  record.total_end = digits_from(text, record.total_begin, end);
  *out = record;
  return true;
}

// The first record that starts in [from, end).
bool first_record(const char* text, size_t from, size_t end, PoolRecord* out) noexcept {
  for (size_t at = find_word(text, from, end, kFreeLabel); at < end;
       at = find_word(text, at + 1, end, kFreeLabel)) {
    if (record_at(text, at, end, out)) return true;
  }
  return false;
}

// The last record that starts in [from, end).
bool last_record(const char* text, size_t from, size_t end, PoolRecord* out) noexcept {
  bool found = false;
  PoolRecord record;
  for (size_t at = find_word(text, from, end, kFreeLabel); at < end;
       at = find_word(text, at + 1, end, kFreeLabel)) {
    if (record_at(text, at, end, &record)) {
      *out = record;
      found = true;
    }
  }
  return found;
}

void set_span(regmatch_t* out, size_t begin, size_t end) noexcept {
  out->rm_so = static_cast<regoff_t>(begin);
  out->rm_eo = static_cast<regoff_t>(end);
}

void set_pools(regmatch_t (&out)[5], size_t start, const PoolRecord& local,
               const PoolRecord& system) noexcept {
  set_span(&out[0], start, system.total_end);
  set_span(&out[1], local.free_begin, local.free_end);
  set_span(&out[2], local.total_begin, local.total_end);
  set_span(&out[3], system.free_begin, system.free_end);
  set_span(&out[4], system.total_begin, system.total_end);
}

constexpr char kLocalWord[] = "GPU_LOCAL";
constexpr char kSystemWord[] = "SYSMEM";
constexpr size_t kLocalLength = sizeof kLocalWord - 1;
constexpr size_t kSystemLength = sizeof kSystemWord - 1;

// The first GPU_LOCAL (any case) in [from, length), or length. The word is
// found by its '_', which has no case and is rare in a dump, so the search
// goes at memchr's pace.
size_t find_local_word(const char* text, size_t from, size_t length) noexcept {
  constexpr size_t kUnderscore = 3;  // where the word's '_' stands
  for (size_t at = from + kUnderscore; at + kLocalLength - kUnderscore <= length; ++at) {
    const void* found = memchr(text + at, '_', length - at);
    if (found == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(found) - text);
    if (at + kLocalLength - kUnderscore > length) break;
    if (same_letters(text + at - kUnderscore, kLocalWord, kLocalLength)) return at - kUnderscore;
  }
  return length;
}

// The match that reaches the next line (its "\s" the line end), the
// longest there is: the last record of the next line after its first
// SYSMEM, and the last record of the first line after GPU_LOCAL.
bool match_over_two_lines(const Span& first, size_t after_word, size_t length,
                          regmatch_t (&out)[5]) noexcept {
  const char* text = first.text;
  if (first.end == length) return false;  // no next line
  const size_t next = first.end + 1;
  const size_t next_end = line_end(text, next, length);
  const size_t system = find_word(text, next, next_end, kSystemWord);
  PoolRecord local, pools;
  if (system == next_end || !last_record(text, system + kSystemLength, next_end, &pools) ||
      !last_record(text, after_word, first.end, &local)) {
    return false;
  }
  set_pools(out, after_word - kLocalLength, local, pools);
  return true;
}

// The first white space in [from, end) of a line; end when there is none.
size_t first_white(const char* text, size_t from, size_t end) noexcept {
  while (from < end && !is_white(text[from])) ++from;
  return from;
}

// The match within one line. Its end is that of the last record after the
// first SYSMEM after the first white space after the first record's total
// label (whose digits may be none); the GPU_LOCAL record is then the last
// one after which a white space comes before the last SYSMEM that still
// has room before the SYSMEM record.
bool match_in_one_line(const Span& line, size_t after_word, regmatch_t (&out)[5]) noexcept {
  const char* text = line.text;
  PoolRecord first;
  if (!first_record(text, after_word, line.end, &first)) return false;
  const size_t white = first_white(text, first.total_begin, line.end);
  if (white == line.end) return false;
  const size_t system = find_word(text, white + 1, line.end, kSystemWord);
  PoolRecord pools;
  if (system == line.end || !last_record(text, system + kSystemLength, line.end, &pools)) {
    return false;
  }
  size_t last_system = system;
  for (size_t at = system; at + kSystemLength <= pools.start;
       at = find_word(text, at + 1, line.end, kSystemWord)) {
    last_system = at;
  }
  PoolRecord local = first, record;
  for (size_t at = find_word(text, after_word, line.end, kFreeLabel); at < pools.start;
       at = find_word(text, at + 1, line.end, kFreeLabel)) {
    if (!record_at(text, at, line.end, &record)) continue;
    if (first_white(text, record.total_end, line.end) >= last_system) break;
    local = record;
  }
  set_pools(out, after_word - kLocalLength, local, pools);
  return true;
}

// One utilisation label: "<engine>[ ]*Utilisation:[ ]*<digits>%".
struct Label {
  size_t start = 0, digits_begin = 0, digits_end = 0, end = 0;
};

bool label_at(const char* text, size_t at, size_t length, const char* engine, Label* out) noexcept {
  static const char kWord[] = "Utilisation:";
  const size_t engine_length = strlen(engine);
  if (at + engine_length > length || !same_letters(text + at, engine, engine_length)) return false;
  size_t next = at + engine_length;
  while (next < length && text[next] == ' ') ++next;
  if (next + sizeof kWord - 1 > length || !same_letters(text + next, kWord, sizeof kWord - 1)) {
    return false;
  }
  next += sizeof kWord - 1;
  while (next < length && text[next] == ' ') ++next;
  Label label;
  label.start = at;
  label.digits_begin = next;
  label.digits_end = digits_from(text, next, length);
  if (label.digits_end >= length || text[label.digits_end] != '%') return false;
  label.end = label.digits_end + 1;
  *out = label;
  return true;
}

// The first label of the engine starting at or after `from`.
bool first_label(const char* text, size_t from, size_t length, const char* engine,
                 Label* out) noexcept {
  for (size_t at = from; at < length; ++at) {
    if (label_at(text, at, length, engine, out)) return true;
  }
  return false;
}

// The last label of the engine starting at or after `from` that ends by
// `by`.
bool last_label(const char* text, size_t from, size_t by, size_t length, const char* engine,
                Label* out) noexcept {
  bool found = false;
  Label label;
  for (size_t at = from; at < by; ++at) {
    if (label_at(text, at, length, engine, &label) && label.end <= by) {
      *out = label;
      found = true;
    }
  }
  return found;
}

constexpr const char* kEngines[] = {"GPU", "TDM", "GEOM", "3D", "CDM"};

}  // namespace

bool group_i64(const char* text, const regmatch_t& group, int64_t* out) noexcept {
  return digits_i64(text + group.rm_so, static_cast<size_t>(group.rm_eo - group.rm_so), out);
}

int match_utilisation(const char* text, regmatch_t (&out_groups)[6]) noexcept {
  CompiledRegex regex;
  if (int rc = regex.compile(kUtilisationPattern, REG_EXTENDED | REG_ICASE)) return rc;
  return regexec(regex.get(), text, 6, out_groups, 0);
}

void form_debug_dump_path(char* out, size_t size, uint32_t minor) noexcept {
  snprintf(out, size, "/sys/kernel/debug/qvngpu/gpu%02u/debug_dump", minor);
}

// The search starts at the text's first GPU_LOCAL, and goes on from the
// first one of each later line: from a line's first GPU_LOCAL a match goes
// as far as from any later one on that line.
bool find_memory_pools(const char* text, size_t length, regmatch_t (&out)[5]) noexcept {
  for (size_t word = find_local_word(text, 0, length); word < length;) {
    const Span line = {text, word, line_end(text, word, length)};
    const size_t after = word + kLocalLength;
    if (match_over_two_lines(line, after, length, out) || match_in_one_line(line, after, out)) {
      return true;
    }
    word = line.end == length ? length : find_local_word(text, line.end + 1, length);
  }
  return false;
}

// The first GPU label starts the match, which runs to the text's end; each
// later label is the last of its engine that leaves room for the labels
// after it, found from the last CDM label backwards.
bool find_utilisation(const char* text, size_t length, regmatch_t (&out)[6]) noexcept {
  Label labels[5];
  if (!first_label(text, 0, length, kEngines[0], &labels[0])) return false;
  size_t by = length;
  for (int engine = 4; engine >= 1; --engine) {
    if (!last_label(text, labels[0].end, by, length, kEngines[engine], &labels[engine])) {
      return false;
    }
    by = labels[engine].start;
  }
  set_span(&out[0], labels[0].start, length);
  for (int engine = 0; engine < 5; ++engine) {
    set_span(&out[engine + 1], labels[engine].digits_begin, labels[engine].digits_end);
  }
  return true;
}

int match_extraction(const regex_t* compiled, const char* pattern, const char* text, size_t records,
                     regmatch_t* out) noexcept {
  if (strcmp(pattern, kMemoryPattern) != 0) {
    return regexec(compiled, text, records, out, REG_NOTBOL);
  }
  regmatch_t spans[5];
  if (!find_memory_pools(text, strlen(text), spans)) return REG_NOMATCH;
  for (size_t i = 0; i < records; ++i) {
    out[i] = i < 5 ? spans[i] : regmatch_t{-1, -1};
  }
  return 0;
}

bool match_memory_pools(const char* text, MemoryFigures* out) noexcept {
  regmatch_t spans[5];
  if (!find_memory_pools(text, strlen(text), spans)) return false;
  for (int figure = 0; figure < 4; ++figure) {
    out->present[figure] = group_i64(text, spans[figure + 1], &out->value[figure]);
  }
  return true;
}

}  // namespace qvn
