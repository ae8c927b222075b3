// The driver's debugfs texts: where they lie, and how the utilisation
// labels of the status file and the memory pools of the debug dump are
// found in them.
#ifndef QVN_SRC_DEBUG_TEXT_H_
#define QVN_SRC_DEBUG_TEXT_H_

#include <regex.h>
#include <stddef.h>
#include <stdint.h>

namespace qvn {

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

// The four pool figures: GPU_LOCAL free and total, SYSMEM free and total.
// A figure is there when its group holds digits that fit 64 bits.
struct MemoryFigures {
  int64_t value[4];
  bool present[4];
};

// Finds the memory pattern as the library's pattern extraction would on
// the whole text (the same flags, the leftmost match), but tries it only on
// the windows where a match can lie: a line that holds "GPU_LOCAL" and the
// line after it, each cut at kMaxDumpLine bytes, so that the work grows
// with the text and not with its square. Returns 0 on a match, REG_NOMATCH,
// or another value when the pattern could not be compiled.
constexpr size_t kMaxDumpLine = 4096;
int match_memory_pools(const char* text, MemoryFigures* out) noexcept;

}  // namespace qvn

#endif  // QVN_SRC_DEBUG_TEXT_H_
