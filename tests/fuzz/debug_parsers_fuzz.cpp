// The fixed-format parsers of the driver's debugfs texts against the C
// library's regexec with the patterns they stand for, on the same text:
// both match or neither does, and every span is the same. The library's
// pattern extraction, which hands the memory pattern to its parser, is
// held to regexec the same way.
#include <locale.h>
#include <regex.h>
#include <stdlib.h>

#include <string>

#include "debug_text.h"
#include "fuzz_support.h"
#include "qvnml.h"

namespace {

using qvnfuzz::expect;

regex_t g_memory;
regex_t g_utilisation;

template <size_t N>
void expect_same_spans(const char* what, const regmatch_t (&want)[N], const regmatch_t* got) {
  for (size_t i = 0; i < N; ++i) {
    expect(want[i].rm_so == got[i].rm_so && want[i].rm_eo == got[i].rm_eo,
           "%s: span %zu is [%d, %d), regexec gives [%d, %d)", what, i,
           static_cast<int>(got[i].rm_so), static_cast<int>(got[i].rm_eo),
           static_cast<int>(want[i].rm_so), static_cast<int>(want[i].rm_eo));
  }
}

void check_memory(const std::string& text) {
  regmatch_t want[5], got[5];
  const bool matched = regexec(&g_memory, text.c_str(), 5, want, REG_NOTBOL) == 0;
  const bool parsed = qvn::find_memory_pools(text.c_str(), text.size(), got);
  expect(matched == parsed, "memory pools: the parser %s, regexec %s",
         parsed ? "matched" : "did not", matched ? "matched" : "did not");
  if (matched) expect_same_spans("memory pools", want, got);
}

void check_utilisation(const std::string& text) {
  regmatch_t want[6], got[6];
  const bool matched = regexec(&g_utilisation, text.c_str(), 6, want, 0) == 0;
  const bool parsed = qvn::find_utilisation(text.c_str(), text.size(), got);
  expect(matched == parsed, "utilisation: the parser %s, regexec %s",
         parsed ? "matched" : "did not", matched ? "matched" : "did not");
  if (matched) expect_same_spans("utilisation", want, got);
}

// The entries that pick_regex hands out with the memory pattern are the
// texts of regexec's groups.
void check_extraction(const std::string& text) {
  regmatch_t want[5];
  const bool matched = regexec(&g_memory, text.c_str(), 5, want, REG_NOTBOL) == 0;
  char* entries[5] = {};
  const bool picked = pick_regex(text.c_str(), qvn::kMemoryPattern, 4, entries) == 0;
  expect(picked == matched, "pick_regex %s, regexec %s", picked ? "matched" : "did not",
         matched ? "matched" : "did not");
  for (int i = 0; picked && i < 5; ++i) {
    const std::string group = text.substr(want[i].rm_so, want[i].rm_eo - want[i].rm_so);
    expect(group == entries[i], "pick_regex entry %d differs from regexec's group", i);
    free(entries[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parsers give the result of the C locale, the library's own.
  setlocale(LC_ALL, "C");
  qvnml_set_console(-1);
  qvnml_set_trace_log(nullptr);
  if (regcomp(&g_memory, qvn::kMemoryPattern, REG_EXTENDED | REG_ICASE | REG_NEWLINE) != 0 ||
      regcomp(&g_utilisation, qvn::kUtilisationPattern, REG_EXTENDED | REG_ICASE) != 0) {
    qvnfuzz::cannot_start("the patterns do not compile");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  check_memory(text);
  check_utilisation(text);
  check_extraction(text);
  return 0;
}
