// The setters that wait for the driver: the core voltage (1 s after its
// write) and the temperature thresholds (1 s after the threshold, 3 s after
// each control-mode write). The waits are checked as the virtual GPU saw
// them: the order of the writes and the time between them, and the time
// from the last write until the call returned.
#include "gpu_test.h"

namespace qvntest {
namespace {

using namespace std::chrono_literals;
using qvnsim::Clock;

// Two rows suffice, since the point is that the wait does not depend on the driver's answer.
struct VoltCase {
  const char* name;
  QVN_ROW_NAMED(VoltCase)
  int refused;  // the driver's answer to the write (errno), 0 takes it
  qvnml_return_t status;
  std::string console;
};

class VoltageWait : public GpuTest, public ::testing::WithParamInterface<VoltCase> {};

TEST_P(VoltageWait, OneSecondAfterTheWriteWhateverItGave) {
  const VoltCase& c = GetParam();
  const std::string path = kHwmon0 + "/in0_input";
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // Set in both cases; with 0 the driver takes the value.
  scenario.at(path).write_errno = c.refused;
  boot(scenario);
  qvnml_init();
  size_t from = trace_events().size();
  int32_t rc = 0;
  // 761 is the lowest voltage above the refused limit of 760, so it passes the range check and
  // reaches the write.
  std::string console = capture_stdout([&] { rc = qvnml_device_set_power_volt(handle(0), "761"); });
  // Read straight after the call, before any other check, so that time spent in the test does not
  // count as the setter's wait.
  Clock::time_point returned = Clock::now();
  EXPECT_EQ(rc, c.status);
  EXPECT_EQ(console, c.console);
  std::vector<qvnsim::WriteRecord> writes = driver().writes(path);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data, "761");
  // Measured from the moment the driver saw the write. It is a lower bound only, so a slow machine
  // cannot make it fail.
  EXPECT_GE(returned - writes[0].when, 1s);
  EXPECT_EQ(trace_events_since(from), write_events(path, "761", c.refused));
  qvnml_power_info_t power = {};
  qvnml_device_get_power_info(handle(0), &power);
  // After a refused write the reading must still be the default machine's 840.
  EXPECT_EQ(power.voltage, c.refused == 0 ? 761u : 840u);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoltageWait,
                         ::testing::Values(VoltCase{"written", 0, QVNML_SUCCESS, ""},
                                           VoltCase{"refused", EINVAL, QVNML_ERROR_FAILED,
                                                    "set power volt failed\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Describes one threshold write and the control-mode writes that follow it: "0", then "1". The
// lists are allowed to be shorter than the full sequence.
struct ThresholdCase {
  const char* name;
  QVN_ROW_NAMED(ThresholdCase)
  uint32_t type;
  const char* node;               // the threshold's node
  int threshold_refused;          // the driver's answer to the threshold's write
  // May hold fewer answers than there are writes; a write without an entry is taken, so {EINVAL}
  // refuses the "0" alone and {0, EINVAL} the "1" alone.
  std::vector<int> ctrl_answers;  // to the control-mode writes, in order
  std::string console;
  qvnml_return_t status;
  // Empty when the threshold itself was refused, since the mode is then not toggled. Just {"0"}
  // means the setter stopped after its first control-mode write.
  std::vector<std::string> ctrl_writes;  // what the control-mode node receives
  std::vector<std::string> before;       // the setter's events before the threshold's write
  std::vector<std::string> after;        // and right after it
};

const char kSetTemper[] = "qvnml_device_set_temper_info";
// Printed when the "0" is refused, and kOpen when the "1" is. Both are compared letter by letter,
// so the spelling must match the setter's output.
const char kClose[] = "write temper1 ctrl node close failed\n";
const char kOpen[] = "wirte temper1 ctrl node open failed\n";

class ThresholdWait : public GpuTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdWait, WritesInOrderWithTheirWaits) {
  const ThresholdCase& c = GetParam();
  const std::string threshold = kHwmon0 + "/" + c.node;
  const std::string ctrl = kHwmon0 + "/temp1_ctrl_mode";
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.at(threshold).write_errno = c.threshold_refused;
  scenario.at(ctrl).write_errnos = c.ctrl_answers;
  boot(scenario);
  qvnml_init();
  const std::string before = driver().content(threshold);
  qvnml_temper_set_t set = {"1", "12", "80", "90"};
  // Picks the text that the record holds for this type; it must follow the values in set one line
  // above.
  const std::string text = c.type == 1 ? "12" : c.type == 2 ? "80" : "90";
  size_t from = trace_events().size();
  int32_t rc = -2;
  std::string console =
      capture_stdout([&] { rc = qvnml_device_set_temper_info(handle(0), &set, c.type); });
  Clock::time_point returned = Clock::now();
  EXPECT_EQ(rc, c.status);
  EXPECT_EQ(console, c.console);

  std::vector<qvnsim::WriteRecord> written = driver().writes(threshold);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].data, text);
  std::vector<qvnsim::WriteRecord> toggles = driver().writes(ctrl);
  // Has to stop the test on a mismatch, because the loops below index ctrl_writes by the position
  // in toggles.
  ASSERT_EQ(toggles.size(), c.ctrl_writes.size());
  // Each write waits out the one before it: 1 s after the threshold, 3 s
  // after each control-mode write; the call returns after the last wait.
  Clock::time_point last = written[0].when;
  // For min_toggled the times add up to at least 7 s: 1 s from the threshold to "0", 3 s to "1"
  // and 3 s until the return. With a refused threshold the loop does not run, and the final check
  // still asks for 1 s.
  Clock::duration wait = 1s;
  for (size_t i = 0; i < toggles.size(); ++i) {
    EXPECT_EQ(toggles[i].data, c.ctrl_writes[i]);
    EXPECT_GE(toggles[i].when - last, wait) << "control-mode write " << i;
    // Moves the starting point to this write, so each gap is measured from the write before it and
    // not from the threshold.
    last = toggles[i].when;
    wait = 3s;
  }
  EXPECT_GE(returned - last, wait);

  std::vector<Ev> want = {
      {kTemper, kSetTemper, "temp_crit is 90, tem_type is " + std::to_string(c.type)}};
  auto add = [&](const std::vector<Ev>& events) {
    want.insert(want.end(), events.begin(), events.end());
  };
  for (const std::string& message : c.before) want.push_back({kTemper, kSetTemper, message});
  add(write_events(threshold, text, c.threshold_refused));
  // These events sit between the threshold's write and the first control-mode write; that is where
  // "temper crit " belongs, whether the threshold was taken or not.
  for (const std::string& message : c.after) want.push_back({kTemper, kSetTemper, message});
  for (size_t i = 0; i < toggles.size(); ++i) {
    // Same rule as the scenario applies: past the end of the list the driver takes the write.
    int answer = i < c.ctrl_answers.size() ? c.ctrl_answers[i] : 0;
    add(write_events(ctrl, c.ctrl_writes[i], answer));
  }
  EXPECT_EQ(trace_events_since(from), want);

  // The next reading shows what the driver took.
  qvnml_temper_info_t temper = {};
  qvnml_device_get_temper_info(handle(0), &temper);
  int32_t qvnml_temper_info_t::*field = c.type == 1   ? &qvnml_temper_info_t::temp_min
                                        : c.type == 2 ? &qvnml_temper_info_t::temp_max
                                                      : &qvnml_temper_info_t::temp_crit;
  // A refused threshold must read back as its old value. stoi stops at the line end that the
  // driver's content carries.
  EXPECT_EQ(temper.*field, c.threshold_refused == 0 ? std::stoi(text) : std::stoi(before));
  // The mode is the last one the driver took: "0" when only the close went
  // through.
  std::string mode = "1";
  // A positive result is a write the driver took, a refused one is negative. With "0" taken and
  // "1" refused the mode ends as 0; with both refused it stays at the initial 1.
  for (const qvnsim::WriteRecord& toggle : toggles) {
    if (toggle.result > 0) mode = toggle.data;
  }
  EXPECT_EQ(temper.temp_ctrl_mode, std::stoi(mode));
}

// The types treat a refused control-mode write differently. For the minimum it gives
// QVNML_ERROR_FAILED, and a refused "0" ends the sequence. For the maximum both writes are tried,
// both lines are printed and the status is still QVNML_SUCCESS; a refused "1" after the critical
// threshold also gives success. A refused threshold fails for the types tried here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThresholdWait,
    ::testing::Values(
        ThresholdCase{"min_toggled",
                      1,
                      "temp1_min",
                      0,
                      {},
                      "",
                      QVNML_SUCCESS,
                      {"0", "1"},
                      {"temp_min is 12"},
                      {}},
        ThresholdCase{"min_close_refused",
                      1,
                      "temp1_min",
                      0,
                      {EINVAL},
                      kClose,
                      QVNML_ERROR_FAILED,
                      {"0"},
                      {"temp_min is 12"},
                      {}},
        ThresholdCase{"min_open_refused",
                      1,
                      "temp1_min",
                      0,
                      {0, EINVAL},
                      kOpen,
                      QVNML_ERROR_FAILED,
                      {"0", "1"},
                      {"temp_min is 12"},
                      {}},
        ThresholdCase{"min_refused",
                      1,
                      "temp1_min",
                      EINVAL,
                      {},
                      "set temper min failed\n",
                      QVNML_ERROR_FAILED,
                      {},
                      {"temp_min is 12"},
                      {}},
        ThresholdCase{"max_toggled", 2, "temp1_max", 0, {}, "", QVNML_SUCCESS, {"0", "1"}, {}, {}},
        ThresholdCase{"max_toggle_refused",
                      2,
                      "temp1_max",
                      0,
                      {EINVAL, EINVAL},
                      std::string(kClose) + kOpen,
                      QVNML_SUCCESS,
                      {"0", "1"},
                      {},
                      {}},
        ThresholdCase{"crit_open_refused",
                      3,
                      "temp1_crit",
                      0,
                      {0, EINVAL},
                      kOpen,
                      QVNML_SUCCESS,
                      {"0", "1"},
                      {"enter temper_crit_type"},
                      {"temper crit "}},
        ThresholdCase{"crit_refused",
                      3,
                      "temp1_crit",
                      EINVAL,
                      {},
                      "set temper crit failed\n",
                      QVNML_ERROR_FAILED,
                      {},
                      {"enter temper_crit_type"},
                      {"temper crit "}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvntest
