// Pattern extraction from driver text.
#include <regex.h>

#include <algorithm>
#include <cstdlib>

#include "gpu_test.h"

namespace qvntest {
namespace {

// The largest n in the table is 3, which needs four entries, so every case leaves slots past n
// that must stay untouched.
constexpr int kSlots = 8;
// Marks a slot as unwritten. Comparing a slot with it compares addresses, not text, so even a copy
// of the same word would be noticed. Nothing may write through or free a slot that still holds it.
const char* const kDefault = "default";

struct PatternCase {
  const char* name;
  QVN_ROW_NAMED(PatternCase)
  std::string text;
  std::string pattern;
  // Index of the last group asked for. Entry 0 is the whole match, so a successful call fills n +
  // 1 slots.
  int32_t n;
  int32_t rc;
  std::vector<std::string> entries;  // on success
  // On failure this also selects the expected trace: empty means the match itself succeeded, so
  // the group count must have been traced.
  std::string console;
};

class PickRegex : public GpuTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(PickRegex, MatchesAndHandsOutCopies) {
  const PatternCase& c = GetParam();
  boot();
  char* out[kSlots];
  for (char*& entry : out) entry = const_cast<char*>(kDefault);
  int32_t rc = 0;
  std::string console =
      capture_stdout([&] { rc = pick_regex(c.text.c_str(), c.pattern.c_str(), c.n, out); });
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(console, c.console);
  std::vector<Ev> events = trace_events();
  if (rc != 0) {
    for (char* entry : out) EXPECT_EQ(entry, kDefault);  // untouched
    // Without a match nothing is traced; after one, the entries made before
    // the failure keep their traces.
    if (c.console.empty()) {
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test. at() throws if no event was traced.
      EXPECT_EQ(events.at(0).message.rfind("sub_reg_num is ", 0), 0u);
    } else {
      EXPECT_TRUE(events.empty());
    }
    return;
  }
  ASSERT_EQ(c.entries.size(), static_cast<size_t>(c.n) + 1);
  // Counting opening parentheses gives the number of groups only while no pattern in the table
  // escapes one or puts one inside brackets.
  const auto groups = std::count(c.pattern.begin(), c.pattern.end(), '(');
  std::vector<Ev> want = {{kUtils, "pick_regex", "sub_reg_num is " + std::to_string(groups)}};
  for (int k = 0; k <= c.n; ++k) {
    EXPECT_EQ(out[k], c.entries[k]) << "entry " << k;
    const std::string len = std::to_string(c.entries[k].size());
    char address[32];
    // The trace names the address of each copy, which is known only after the call, so the
    // expected text is built from the slot itself.
    snprintf(address, sizeof address, "%p", static_cast<void*>(out[k]));
    want.push_back({kUtils, "pick_regex", "len is: " + len + ", i = " + std::to_string(k)});
    want.push_back({kUtils, "pick_regex",
                    "value" + std::to_string(k) + "提取的值为：" + c.entries[k] + ", str长度为" +
                        len + ", 地址为" + address});
  }
  for (int k = c.n + 1; k < kSlots; ++k) EXPECT_EQ(out[k], kDefault);
  EXPECT_EQ(events, want);
  // Each entry is a heap block of its own that the caller owns. It is released only after the last
  // comparison that reads it.
  for (int k = 0; k <= c.n; ++k) free(out[k]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PickRegex,
    ::testing::Values(
        PatternCase{"empty_group", "\nkey=\n", "key=([0-9]*)", 1, 0, {"key=", ""}, ""},
        PatternCase{
            "whole_match_only", "\nGPU_LOCAL 12", "GPU_LOCAL [0-9]+", 0, 0, {"GPU_LOCAL 12"}, ""},
        PatternCase{
            "more_groups_than_the_pattern", "\na=1 b=2", "a=([0-9]) b=([0-9])", 3, -1, {}, ""},
        PatternCase{"group_outside_the_match", "\nab", "a(x)?b", 1, -1, {}, ""},
        PatternCase{"caret_not_at_text_start",
                    "UM info: 1\n",
                    "^UM info: ([0-9])",
                    1,
                    -1,
                    {},
                    "match unsuccessful!\n"},
        PatternCase{"caret_after_line_feed",
                    "x\nUM info: 1\n",
                    "^UM info: ([0-9])",
                    1,
                    0,
                    {"UM info: 1", "1"},
                    ""},
        PatternCase{
            "case_ignored", "\ngpu_local 5", "GPU_LOCAL ([0-9])", 1, 0, {"gpu_local 5", "5"}, ""},
        PatternCase{
            "dot_stops_at_line_feed", "\nA 1\nB 2", "A.*B", 0, -1, {}, "match unsuccessful!\n"},
        PatternCase{"space_class_crosses_line_feed",
                    "\nA 1\nB 2",
                    "A.*\\s.*B ([0-9])",
                    1,
                    0,
                    {"A 1\nB 2", "2"},
                    ""}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

TEST_F(GpuTest, PatternThatDoesNotCompilePrintsSystemText) {
  boot();
  regex_t probe;
  // The unclosed group makes compilation fail. The expected message is taken from the system's own
  // regerror, as its wording differs between C libraries.
  int rc = regcomp(&probe, "a(b", REG_EXTENDED | REG_ICASE | REG_NEWLINE);
  ASSERT_NE(rc, 0);
  char error[1024];
  regerror(rc, &probe, error, sizeof error);
  char* out[2] = {const_cast<char*>(kDefault), const_cast<char*>(kDefault)};
  std::string console = capture_stdout([&] { EXPECT_EQ(pick_regex("\nab", "a(b", 1, out), -1); });
  EXPECT_EQ(console, std::string("err:") + error + "\n");
  EXPECT_EQ(out[0], kDefault);
  EXPECT_TRUE(trace_events().empty());
}

TEST_F(GpuTest, PatternWithManyGroups) {
  boot();
  std::string pattern, text = "\n";
  // The comma joins two statements, so each pass adds one group and the one letter it matches.
  for (int i = 0; i < 40; ++i) pattern += "([a-z])", text += static_cast<char>('a' + i % 26);
  std::vector<char*> out(41, nullptr);
  ASSERT_EQ(pick_regex(text.c_str(), pattern.c_str(), 40, out.data()), 0);
  EXPECT_STREQ(out[0], text.c_str() + 1);
  // Group 40 comes from i = 39, and 39 % 26 = 13 gives the letter n.
  EXPECT_STREQ(out[40], "n");
  for (char* entry : out) free(entry);
}

TEST_F(GpuTest, PatternRejectsUnusableArguments) {
  boot();
  char* out[2] = {const_cast<char*>(kDefault), const_cast<char*>(kDefault)};
  EXPECT_EQ(pick_regex(nullptr, "a", 0, out), -1);
  EXPECT_EQ(pick_regex("\na", nullptr, 0, out), -1);
  EXPECT_EQ(pick_regex("\na", "a", 0, nullptr), -1);
  EXPECT_EQ(pick_regex("\na", "a", -1, out), -1);
  // A huge group count neither overflows the stack nor touches the array.
  EXPECT_EQ(pick_regex("\na", "(a)", 2147483647, out), -1);
  // Checked once after all the calls, so a write by any of those given the array would show here.
  EXPECT_EQ(out[0], kDefault);
  EXPECT_EQ(out[1], kDefault);
}

}  // namespace
}  // namespace qvntest
