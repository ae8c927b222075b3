// Pattern extraction on any driver text, with the patterns that the library
// applies to the debug dump, asking for any number of groups.
#include <string>

#include "fuzz_support.h"
#include "qvnml.h"

namespace {

using qvnfuzz::expect;

struct Pattern {
  const char* text;
  int groups;
};

// The memory pools and the driver versions; the version pattern holds the
// carriage return and line feed characters themselves.
const Pattern kPatterns[] = {
    {"GPU_LOCAL.*Free Size: ([0-9]*), Total Size: ([0-9]*).*\\s.*SYSMEM.*Free Size: ([0-9]*), "
     "Total Size: ([0-9]*)",
     4},
    {"^UM info: ([0-9]*.[0-9]*).*\r?\n^KM info: ([0-9]*.[0-9]*)", 2},
};

constexpr int kSlots = 8;
char g_untouched[] = "untouched";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvnfuzz::start_machine(qvnsim::Scenario::default_machine(), /*plain=*/true);
  return 0;
}

// Input: the pattern, the number of groups wanted (0 to 6), then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvnfuzz::Input input(data, size);
  const Pattern& pattern = kPatterns[input.byte() % 2];
  const int n = input.byte() % (kSlots - 1);
  const std::string text = input.rest();

  qvnfuzz::begin_input();
  char* out[kSlots];
  for (char*& entry : out) entry = g_untouched;
  int32_t rc = pick_regex(text.c_str(), pattern.text, n, out);
  const std::string printed = qvnfuzz::take_console();
  if (n > pattern.groups) expect(rc == -1, "pick_regex filled %d groups of %d", n, pattern.groups);
  if (rc != 0) {
    for (char* entry : out) expect(entry == g_untouched, "a failed pick_regex changed an entry");
    expect(printed.empty() || printed == "match unsuccessful!\n", "pick_regex printed \"%s\"",
           printed.c_str());
  } else {
    expect(printed.empty(), "a match printed \"%s\"", printed.c_str());
    // The match lies in the text and every group in the match, each a copy
    // of its own.
    for (int k = 0; k <= n; ++k) {
      expect(out[k] != g_untouched && out[k] != nullptr, "entry %d not filled", k);
      const char* within = k == 0 ? text.c_str() : out[0];
      expect(strstr(within, out[k]) != nullptr, "entry %d \"%s\" is not in its text", k, out[k]);
      for (int j = 0; j < k; ++j) expect(out[j] != out[k], "entries %d and %d share memory", j, k);
    }
    for (int k = n + 1; k < kSlots; ++k) expect(out[k] == g_untouched, "entry %d filled", k);
    for (int k = 0; k <= n; ++k) free(out[k]);
  }
  qvnfuzz::end_input();
  return 0;
}
