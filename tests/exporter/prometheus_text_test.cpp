// The exporter's text writer: escaping, numbers, families.
#include "prometheus_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "metrics.h"

namespace qvnexporter {
namespace {

struct EscapeRow {
  const char* name;
  std::string value;
  std::string escaped;
  // GoogleTest picks this up when it prints a parameter, so a failing row shows its name and not
  // raw bytes that may be invalid UTF-8.
  friend void PrintTo(const EscapeRow& row, std::ostream* os) { *os << row.name; }
};

class LabelValueTest : public ::testing::TestWithParam<EscapeRow> {};

TEST_P(LabelValueTest, IsEscaped) {
  EXPECT_EQ(escape_label_value(GetParam().value), GetParam().escaped);
}

// Valid UTF-8 passes unchanged, while each rejected byte becomes its own U+FFFD (EF BF BD): the
// cut-off E2 82 after x gives two, the surrogate ED A0 80 three, and F4 90 80 80, past U+10FFFF,
// four. Replacing a whole bad sequence with a single mark would break these rows. Row names end up
// in the test names, so they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, LabelValueTest,
    ::testing::Values(EscapeRow{"plain", "QVN TARVO A0", "QVN TARVO A0"},
                      EscapeRow{"backslash", R"(C:\x)", R"(C:\\x)"},
                      EscapeRow{"quote", R"(say "hi")", R"(say \"hi\")"},
                      EscapeRow{"line_end", "a\nb", R"(a\nb)"},
                      EscapeRow{"tab_kept", "a\tb", "a\tb"},
                      EscapeRow{"utf8_kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      EscapeRow{"stray_continuation", "a\x80z", "a\xEF\xBF\xBDz"},
                      EscapeRow{"latin1_byte", "caf\xE9", "caf\xEF\xBF\xBD"},
                      EscapeRow{"truncated_at_end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeRow{"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeRow{"surrogate", "\xED\xA0\x80",
                                "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeRow{"above_unicode", "\xF4\x90\x80\x80",
                                "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeRow{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Help text stands unquoted on its line, so double quotes stay bare. The line end must still
// become a backslash and an n, or the rest of the help would start a line of its own.
TEST(HelpTest, EscapesBackslashAndLineEndOnly) {
  EXPECT_EQ(escape_help("a \"b\" \\ c\nd"), "a \"b\" \\\\ c\\nd");
}

struct NumberRow {
  const char* name;
  double value;
  const char* text;
  friend void PrintTo(const NumberRow& row, std::ostream* os) { *os << row.name; }
};

class NumberTest : public ::testing::TestWithParam<NumberRow> {};

// Comparing texts and not numbers also lets the NaN row work, since NaN is unequal to itself.
TEST_P(NumberTest, IsFormatted) {
  EXPECT_EQ(format_value(GetParam().value), GetParam().text);
}

// Large whole numbers are expected in full digits, 1100000000 and not 1.1e+09, but 1e300 keeps its
// exponent. The products 840 * 0.001 and 37 * 0.01 use factors with no exact binary form, and
// still have to come out as the short 0.84 and 0.37.
INSTANTIATE_TEST_SUITE_P(Rows, NumberTest,
                         ::testing::Values(NumberRow{"zero", 0, "0"},
                                           NumberRow{"negative", -5, "-5"},
                                           NumberRow{"hertz", 1100000000.0, "1100000000"},
                                           NumberRow{"bytes", 17179869184.0, "17179869184"},
                                           NumberRow{"millivolts_as_volts", 840 * 0.001, "0.84"},
                                           NumberRow{"percent_as_ratio", 37 * 0.01, "0.37"},
                                           NumberRow{"link_speed", 160 * 1e8, "16000000000"},
                                           NumberRow{"huge", 1e300, "1e+300"},
                                           NumberRow{"not_a_number", NAN, "NaN"},
                                           NumberRow{"infinite", INFINITY, "+Inf"},
                                           NumberRow{"minus_infinite", -INFINITY, "-Inf"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The third add names a family that already exists, so its help and its counter type are dropped
// and its sample joins the first one, ahead of qvngpu_b_total. Families keep the order of their
// first add, and a sample without labels is written without braces.
TEST(ExpositionTest, GroupsSamplesByFamilyWithHelpAndTypeOnce) {
  Exposition out;
  out.add("qvngpu_a_celsius", "A.", qvntools::MetricType::kGauge, {{"gpu", "0"}}, 1);
  out.add("qvngpu_b_total", "B\nsecond line.", qvntools::MetricType::kCounter, {{"gpu", "0"}}, 2);
  out.add("qvngpu_a_celsius", "ignored", qvntools::MetricType::kCounter, {{"gpu", "1"}}, 3);
  out.add("qvngpu_c", "C.", qvntools::MetricType::kGauge, {}, 4);
  EXPECT_EQ(out.text(),
            "# HELP qvngpu_a_celsius A.\n"
            "# TYPE qvngpu_a_celsius gauge\n"
            "qvngpu_a_celsius{gpu=\"0\"} 1\n"
            "qvngpu_a_celsius{gpu=\"1\"} 3\n"
            "# HELP qvngpu_b_total B\\nsecond line.\n"
            "# TYPE qvngpu_b_total counter\n"
            "qvngpu_b_total{gpu=\"0\"} 2\n"
            "# HELP qvngpu_c C.\n"
            "# TYPE qvngpu_c gauge\n"
            "qvngpu_c 4\n");
}

TEST(ExpositionTest, AnyLabelValueReadsBackAsWritten) {
  // Holds the three characters that need escaping, then braces, comma and equals sign, which would
  // mislead a reader that splits the line on them instead of following the quotes.
  const std::string nasty = "a\\b\"c\nd}{,=e";
  Exposition out;
  out.add("qvngpu_process_memory_bytes", "P.", qvntools::MetricType::kGauge,
          {{"gpu", "0"}, {"process", nasty}}, 7);
  std::string error;
  auto metrics = qvnexptest::parse_metrics(out.text(), &error);
  ASSERT_TRUE(metrics) << error;
  // Naming just the process label is enough, because the lookup ignores labels it was not asked
  // about. A missing sample gives an empty optional, which is unequal to 7 and fails the test.
  EXPECT_EQ(metrics->value("qvngpu_process_memory_bytes", {{"process", nasty}}), 7);
}

TEST(ExpositionTest, EmptyIsEmpty) {
  EXPECT_EQ(Exposition().text(), "");
}

}  // namespace
}  // namespace qvnexporter
