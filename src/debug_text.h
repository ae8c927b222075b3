// The driver's debugfs texts: where they lie, and how the utilisation
// labels of the status file and the memory pools of the debug dump are
// found in them.
#ifndef QVN_SRC_DEBUG_TEXT_H_
#define QVN_SRC_DEBUG_TEXT_H_

#include <regex.h>
#include <stddef.h>
#include <stdint.h>

namespace qvn {

// The digits of a match's group as a number: false when the group is
// empty or its number does not fit a signed 64-bit value.
bool group_i64(const char* text, const regmatch_t& group, int64_t* out) noexcept;

// The driver's status file: the driver's as a whole, not one GPU's.
constexpr char kStatusPath[] = "/sys/kernel/debug/qvngpu/status";
// The labels lie at the start of the file: one read of this many bytes,
// the last byte read giving way to the terminator.
constexpr size_t kStatusRead = 500;

// The utilisation pattern, without REG_NEWLINE, so each ".*" may run across
// lines.
constexpr char kUtilisationPattern[] =
    "GPU[ ]*Utilisation:[ ]*([0-9]*)%.*TDM[ ]*Utilisation:[ ]*([0-9]*)%.*"
    "GEOM[ ]*Utilisation:[ ]*([0-9]*)%.*3D[ ]*Utilisation:[ ]*([0-9]*)%.*"
    "CDM[ ]*Utilisation:[ ]*([0-9]*)%.*";

// Matches the five "<engine> Utilisation: <n>%" labels (GPU, TDM, GEOM, 3D,
// CDM, in this order, any text between them). Groups 1 to 5 hold the
// digits, possibly none. 0 on a match; REG_NOMATCH; any other value when
// the pattern could not be compiled.
int match_utilisation(const char* text, regmatch_t (&out_groups)[6]) noexcept;

// The debug dump of one GPU's own debugfs directory, gpuNN with NN its DRM
// minor number in two digits.
void form_debug_dump_path(char* out, size_t size, uint32_t minor) noexcept;

// The memory pools of the debug dump: GPU_LOCAL, then SYSMEM on the same or
// the next line, each "Free Size: <n>, Total Size: <n>".
constexpr char kMemoryPattern[] =
    "GPU_LOCAL.*Free Size: ([0-9]*), Total Size: ([0-9]*).*\\s.*SYSMEM.*Free Size: ([0-9]*), "
    "Total Size: ([0-9]*)";

// The fixed-format parsers of the two texts: each gives exactly what POSIX
// matching of its pattern gives (the C library's regexec in the C locale:
// the leftmost match, the longest from there, each ".*" as long as the rest
// allows, left to right), in one pass over the text and without a compiled
// pattern, so that no text makes them slow or large. The spans are those
// regexec reports: [0] the whole match, then the groups. A differential
// fuzz target (tests/fuzz/debug_parsers_fuzz.cpp) holds them to that.
//
// The memory pattern with the extraction flags, over text[0, length): true
// on a match, with out[0] to out[4].
bool find_memory_pools(const char* text, size_t length, regmatch_t (&out)[5]) noexcept;
// The utilisation pattern (REG_EXTENDED | REG_ICASE) over text[0, length):
// true on a match, with out[0] to out[5].
bool find_utilisation(const char* text, size_t length, regmatch_t (&out)[6]) noexcept;

// The library's pattern extraction's own matching: `records` spans of the
// compiled `pattern` in `text`, as regexec with REG_NOTBOL reports them
// (unused records -1). The memory pattern goes to its parser, which gives
// the same spans in linear time and memory, however long its lines;
// every other pattern to regexec. 0 on a match, else REG_NOMATCH.
int match_extraction(const regex_t* compiled, const char* pattern, const char* text, size_t records,
                     regmatch_t* out) noexcept;

// The four pool figures: GPU_LOCAL free and total, SYSMEM free and total.
// A figure is there when its group holds digits that fit 64 bits.
struct MemoryFigures {
  int64_t value[4];
  bool present[4];
};

// The figures of the memory pattern's leftmost match in `text` (up to its
// first zero byte), by the parser. False when there is none.
bool match_memory_pools(const char* text, MemoryFigures* out) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_DEBUG_TEXT_H_
