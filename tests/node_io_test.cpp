// Attribute node reader and writer against the driver model's attributes.
#include <cerrno>
#include <cstring>
#include <regex>

#include "gpu_test.h"

namespace qvntest {
namespace {

// Runs read_from_node and write_to_node on simulated attribute nodes and compares return value,
// buffer, console text, trace and the driver's counts of opens, reads and writes. A test shapes
// its node in the scenario before boot, and driver() tells afterwards what reached it. The reader
// probes the size with one read, fetches that many bytes with a second and replaces the last byte
// by the terminator. The writer passes the text's bytes without a terminator, and a failed write
// leaves the old value in place.
const std::string kNode = kHwmon0 + "/probe_node";
const std::string kPwm = kHwmon0 + "/pwm1";

struct ReadCase {
  const char* name;
  QVN_ROW_NAMED(ReadCase)
  std::string shown;  // what the driver's read shows
  int32_t ret_len;
  std::string text;  // what buf holds
  std::string console;
};

class ReadFromNode : public GpuTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFromNode, FillsBufferWithinCapacity) {
  const ReadCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // set_raw keeps the text as given, whereas set adds a line end, which would spoil the empty node
  // and the cases without one.
  scenario.set_raw(kNode, c.shown);
  boot(scenario);

  // The 16 extra bytes and the fill of X make a write past the capacity visible in the second loop
  // below.
  std::vector<char> buf(static_cast<size_t>(c.ret_len) + 16, 'X');
  int32_t rc = -2;
  std::string out =
      capture_stdout([&] { rc = read_from_node(kNode.c_str(), buf.data(), c.ret_len); });

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(buf.data()), c.text);
  EXPECT_EQ(out, c.console);
  size_t read_size = std::min<size_t>(c.shown.size(), 4096);
  // The rest of the span that was read is cleared; nothing at or past the
  // capacity is written.
  size_t span = std::min<size_t>(read_size, static_cast<size_t>(c.ret_len));
  // In the case with an inner zero byte the text has size 2 and the span is 6, so bytes 2 to 5
  // must be zero: the characters behind the inner zero do not stay in the buffer.
  for (size_t i = c.text.size(); i < span; ++i) EXPECT_EQ(buf[i], '\0') << "byte " << i;
  // Starts after the terminator even when nothing was read: for the empty node the span is 0 and
  // the text size plus one is 1, so byte 0 is left to the text check above.
  for (size_t i = std::max(span, c.text.size() + 1); i < buf.size(); ++i) {
    EXPECT_EQ(buf[i], 'X') << "byte " << i;
  }

  // The trace shows the value before it is cut to the capacity: with ret_len 4 and ten bytes read,
  // buf holds 123 but the event has 123456789 and size 10.
  std::string whole = c.shown.substr(0, read_size);
  // pop_back on an empty string is undefined, hence the check for the empty node.
  if (!whole.empty()) whole.pop_back();
  EXPECT_EQ(trace_events(), read_events(whole.c_str(), static_cast<int>(read_size)));
  qvnsim::AccessCounts counts = driver().counts(kNode);
  EXPECT_EQ(counts.opens, 1);
  // The size probe and the read itself; a read of 0 bytes reaches no driver.
  EXPECT_EQ(counts.reads, c.shown.empty() ? 1 : 2);
}

// A read size equal to the capacity still fits: 6 bytes into 6 give 12345 and no console line,
// since the terminator takes the place of the line end. One byte more, as with 7 and its line end
// into a capacity of 1, prints the message and leaves an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFromNode,
    ::testing::Values(ReadCase{"value_and_line_end", "1500\n", 64, "1500", ""},
                      ReadCase{"last_byte_lost_without_line_end", "1500", 64, "150", ""},
                      ReadCase{"empty_node", "", 64, "", ""},
                      ReadCase{"size_equal_to_capacity", "12345\n", 6, "12345", ""},
                      ReadCase{"cut_to_capacity", "123456789\n", 4, "123",
                               "ret size too small.ret_len is 4, read size is 10\n"},
                      ReadCase{"capacity_one", "7\n", 1, "",
                               "ret size too small.ret_len is 1, read size is 2\n"},
                      ReadCase{"inner_zero_byte", std::string("ab\0cd\n", 6), 64, "ab", ""},
                      ReadCase{"only_first_4096_bytes", std::string(5000, 'a'), 8192,
                               std::string(4095, 'a'), ""}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(GpuTest, ReadOfGrowingValueKeepsProbedSize) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // The first entry answers the size probe with 3 bytes; the second answers the real read, which
  // is limited to those 3.
  scenario.set_raw(kNode, "").read_sequence = {"12\n", "123456\n"};
  boot(scenario);
  char buf[64];
  ASSERT_EQ(read_from_node(kNode.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "12");  // "123" read, its last byte replaced
  EXPECT_EQ(trace_events(), read_events("12", 3));
}

TEST_F(GpuTest, ReadOfMissingNodeLeavesBuffer) {
  boot();
  char buf[8] = "keep";
  const std::string missing = kHwmon0 + "/no_such_node";
  EXPECT_EQ(read_from_node(missing.c_str(), buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(trace_events(),
            (std::vector<Ev>{
                {kUtils, "read_from_node", "open error"},
                {kUtils, "read_from_node", "-1, No such file or directory, " + missing},
            }));
}

TEST_F(GpuTest, ReadFailureClosesAndLeavesBuffer) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set(kNode, "1500").read_errno = EIO;
  boot(scenario);
  // Counted after boot, so an equal count after the failed read shows that the reader closed the
  // node.
  const int descriptors = open_descriptors();
  char buf[8] = "keep";
  EXPECT_EQ(read_from_node(kNode.c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_STREQ(buf, "keep");
  std::vector<Ev> events = trace_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Ev{kUtils, "read_from_node", "readsize is -1"}));
  EXPECT_EQ(events[1], (Ev{kUtils, "read_from_node", "read " + kNode + " error"}));
  EXPECT_TRUE(
      std::regex_match(events[2].message, std::regex("[0-9]+, Input/output error, " + kNode)))
      << events[2].message;
}

TEST_F(GpuTest, ReaderRejectsUnusableArguments) {
  boot();
  char buf[8] = "keep";
  EXPECT_EQ(read_from_node(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(read_from_node(kPwm.c_str(), nullptr, 8), -1);
  EXPECT_EQ(read_from_node(kPwm.c_str(), buf, 0), -1);
  EXPECT_EQ(read_from_node(kPwm.c_str(), buf, -5), -1);
  EXPECT_STREQ(buf, "keep");
  // Null pointers and capacities of 0 or below are turned away before the node is opened, so no
  // open is counted and nothing is traced.
  EXPECT_EQ(driver().counts(kPwm).opens, 0);
  EXPECT_TRUE(trace_events().empty());
}

TEST_F(GpuTest, WriteReplacesValueLikeSysfsStore) {
  boot();
  ASSERT_EQ(driver().content(kPwm), "2400\n");
  EXPECT_EQ(write_to_node(kPwm.c_str(), "7"), 0);
  // A plain file would keep the tail of the longer old value.
  EXPECT_EQ(driver().content(kPwm), "7\n");
  EXPECT_EQ(write_to_node(kPwm.c_str(), "1200"), 0);
  std::vector<qvnsim::WriteRecord> writes = driver().writes(kPwm);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].data, "1200");  // 4 bytes, no terminator or line end
  char buf[20];
  ASSERT_EQ(read_from_node(kPwm.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1200");
  // The first write left one event, so the events from index 1 on begin with the second write.
  EXPECT_EQ(trace_events_since(1)[0], (Ev{kUtils, "write_to_node",
                                          "writebuff = 1200 node path : " + kPwm +
                                              ", size of writebuff : 8, strlen tmp : 4"}));
}

struct WriteFailure {
  const char* name;
  QVN_ROW_NAMED(WriteFailure)
  std::function<void(qvnsim::Node&)> make_node;
  std::vector<std::string> messages;  // with %s for the node's path
  // 0 when the open is already refused, 1 when the value reaches the driver and is refused there.
  int driver_writes;
};

class WriteToNodeFailure : public GpuTest, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(WriteToNodeFailure, ReportsAndStoresNothing) {
  const WriteFailure& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  c.make_node(scenario.set(kNode, "5"));
  boot(scenario);
  EXPECT_EQ(write_to_node(kNode.c_str(), "1200"), -1);
  EXPECT_EQ(driver().content(kNode), "5\n");
  EXPECT_EQ(driver().counts(kNode).writes, c.driver_writes);
  std::vector<Ev> want;
  for (std::string message : c.messages) {
    if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, kNode);
    want.push_back(Ev{kUtils, "write_to_node", message});
  }
  EXPECT_EQ(trace_events(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteToNodeFailure,
    ::testing::Values(WriteFailure{"read_only_attribute",
                                   [](qvnsim::Node& n) { n.mode = 0444; },
                                   {"open error", "-1, Permission denied, %s"},
                                   0},
                      WriteFailure{
                          "driver_refuses_value",
                          [](qvnsim::Node& n) {
                            // Writable, so that the open succeeds and the failure comes from the
                            // store itself.
                            n.mode = 0644;
                            n.write_errno = EINVAL;
                          },
                          {"writebuff = 1200 node path : %s, size of writebuff : 8, strlen tmp : 4",
                           "write %s errno = Invalid argument"},
                          1}),
    [](const ::testing::TestParamInfo<WriteFailure>& info) {
      return std::string(info.param.name);
    });

TEST_F(GpuTest, WriteToMissingNodeFails) {
  boot();
  const std::string missing = kHwmon0 + "/no_such_node";
  EXPECT_EQ(write_to_node(missing.c_str(), "1"), -1);
  EXPECT_EQ(
      trace_events(),
      (std::vector<Ev>{{kUtils, "write_to_node", "open error"},
                       {kUtils, "write_to_node", "-1, No such file or directory, " + missing}}));
  EXPECT_EQ(write_to_node(nullptr, "1"), -1);
  EXPECT_EQ(write_to_node(kPwm.c_str(), nullptr), -1);
  // A null value is refused before the node is opened, so the existing pwm1 node sees no open.
  EXPECT_EQ(driver().counts(kPwm).opens, 0);
}

}  // namespace
}  // namespace qvntest
