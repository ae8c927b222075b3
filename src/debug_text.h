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

// The driver version lines of the debug dump: "UM info: <v>" right after a
// line end, "KM info: <v>" on the next line. \r and \n are the control
// characters themselves.
constexpr char kVersionPattern[] = "^UM info: ([0-9]*.[0-9]*).*\r?\n^KM info: ([0-9]*.[0-9]*)";

struct KeptPattern;
// The kept compiled form of the pattern extraction's pattern when it is one
// of the library's own (the memory and version patterns); null otherwise.
const KeptPattern* kept_extraction_pattern(const char* pattern) noexcept;

// Where in `text` (up to its first zero byte) the library's pattern
// extraction with the memory pattern is to run, so that it finds the very
// match that it finds over the whole text, the leftmost one, with work that
// grows with the length of the text and not with its square: the text
// itself where the search over it is linear already, else the start of that
// match, or the text's end when there is none.
const char* memory_match_start(const char* text) noexcept;

// The four pool figures: GPU_LOCAL free and total, SYSMEM free and total.
// A figure is there when its group holds digits that fit 64 bits.
struct MemoryFigures {
  int64_t value[4];
  bool present[4];
};

// The figures of the memory pattern's leftmost match in `text`, found as
// memory_match_start finds it. Returns 0 on a match, REG_NOMATCH, or another
// value when the pattern could not be compiled.
int match_memory_pools(const char* text, MemoryFigures* out) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_DEBUG_TEXT_H_
