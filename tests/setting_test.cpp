// The clock, power cap, voltage and fan setters and the temperature setter,
// on the paths that take no wait (the waits are tested in setting_wait_test).
#include "gpu_test.h"

namespace qvntest {
namespace {

using Setter = qvnml_return_t (*)(qvnml_device_t*, const char*);

struct SetterInfo {
  Setter set;
  const char* node;  // in card0's hwmon directory
  const char* failure_line;
};

const SetterInfo kGfx = {qvnml_device_set_gfx_clock, "qvn_gfx_freq_mhz", "set gfx clock failed"};
const SetterInfo kCap = {qvnml_device_set_power_warn, "power1_cap", "set power cap1 failed"};
const SetterInfo kVolt = {qvnml_device_set_power_volt, "in0_input", "set power volt failed"};
const SetterInfo kFan = {qvnml_device_set_fan_pwm1, "pwm1", "set fan speed failed"};

// How the simulated node answers a write: it stores the text, it fails the write with EINVAL, or
// it does not exist and cannot be opened.
enum class NodeState { kTakes, kRefuses, kMissing };

// One text handed to one setter and all that must follow from it. status and written are separate
// because three of the setters return 0 for a value outside their range and yet write nothing.
struct SetCase {
  const char* name;
  QVN_ROW_NAMED(SetCase)
  const SetterInfo* setter;
  std::string text;
  qvnml_return_t status;
  bool written;  // the text reaches the node
  std::string console;
  std::vector<std::string> traced;  // the graphics clock setter's own events
  // Last, so that rows for a node that takes the write can leave it out.
  NodeState node = NodeState::kTakes;
};

class Setting : public GpuTest, public ::testing::WithParamInterface<SetCase> {};

// Checks one call from all sides: status, console, write record, node content afterwards and
// trace. The text is checked as a number but written as it came, so "+100000000" reaches the node
// with its sign.
TEST_P(Setting, RangeCheckedTextWrittenUnchanged) {
  const SetCase& c = GetParam();
  const std::string path = kHwmon0 + "/" + c.setter->node;
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  if (c.node == NodeState::kRefuses) scenario.at(path).write_errno = EINVAL;
  if (c.node == NodeState::kMissing) scenario.remove(path);
  boot(scenario);
  qvnml_init();
  const std::string before = driver().content(path);
  size_t from = trace_events().size();
  int32_t rc = 0;
  std::string console = capture_stdout([&] { rc = c.setter->set(handle(0), c.text.c_str()); });

  EXPECT_EQ(rc, c.status);
  EXPECT_EQ(console, c.console);
  std::vector<qvnsim::WriteRecord> writes = driver().writes(path);
  // A row with a refusing or missing node holds a value inside the range, so the setter tries to
  // write although written is false. Rows with a value outside the range stop before the node.
  bool attempted = c.written || c.node != NodeState::kTakes;
  // A refused write still leaves a record; a missing node leaves none because the open fails
  // first. The assertion stops the test on a wrong count before writes[0] is used.
  ASSERT_EQ(writes.size(), attempted && c.node != NodeState::kMissing ? 1u : 0u);
  if (!writes.empty()) {
    EXPECT_EQ(writes[0].data, c.text);
  }
  // The driver shows a stored value with one line end.
  const bool has_line_end = !c.text.empty() && c.text.back() == '\n';
  // "19999" is expected back as "19999\n", while "840\n" stays as it is and gains no second line
  // end.
  EXPECT_EQ(driver().content(path), c.written ? c.text + (has_line_end ? "" : "\n") : before);

  std::vector<Ev> want;
  for (const std::string& message : c.traced) {
    want.push_back({kClock, "qvnml_device_set_gfx_clock", message});
  }
  std::vector<Ev> writer;
  if (c.node == NodeState::kMissing) {
    writer = {{kUtils, "write_to_node", "open error"},
              {kUtils, "write_to_node", "-1, No such file or directory, " + path}};
  } else if (attempted) {
    writer = write_events(path, c.text, c.node == NodeState::kRefuses ? EINVAL : 0);
  }
  want.insert(want.end(), writer.begin(), writer.end());
  EXPECT_EQ(trace_events_since(from), want);
}

// Unlike the other failure texts expected on the console, this one has no line end, so the
// comparison must not add one.
const std::string kVoltWarning = "Warning: You can set voltage between 760 and 880 mv";
const std::string kGfxFailed = "set gfx clock failed\n";
// The longest text a setter takes: 31 characters.
const std::string kLongestGfx = std::string(22, '0') + "100000000";
constexpr NodeState kRefuses = NodeState::kRefuses;
constexpr NodeState kMissing = NodeState::kMissing;

// One case a line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    GfxClock, Setting,
    ::testing::Values(
        SetCase{"step_written", &kGfx, "100000000", 0, true, "",
                {"gfx is 100000000", "gfx_clock is 100000000"}},
        SetCase{"lowest_written", &kGfx, "50000000", 0, true, "",
                {"gfx is 50000000", "gfx_clock is 50000000"}},
        SetCase{"highest_written", &kGfx, "1500000000", 0, true, "",
                {"gfx is 1500000000", "gfx_clock is 1500000000"}},
        SetCase{"plus_sign_written", &kGfx, "+100000000", 0, true, "",
                {"gfx is 100000000", "gfx_clock is +100000000"}},
        SetCase{"line_end_written", &kGfx, "100000000\n", 0, true, "",
                {"gfx is 100000000", "gfx_clock is 100000000\n"}},
        SetCase{"longest_text_written", &kGfx, kLongestGfx, 0, true, "",
                {"gfx is 100000000", "gfx_clock is " + kLongestGfx}},
        SetCase{"between_steps", &kGfx, "125000000", 0, false, "", {"gfx is 125000000"}},
        SetCase{"zero", &kGfx, "0", 0, false, "", {"gfx is 0"}},
        SetCase{"above_range", &kGfx, "1550000000", 0, false, "", {"gfx is 1550000000"}},
        SetCase{"just_above_range", &kGfx, "1500000001", 0, false, "", {"gfx is 1500000001"}},
        SetCase{"negative_step", &kGfx, "-50000000", 0, false, "", {"gfx is -50000000"}},
        SetCase{"not_a_number", &kGfx, "fast", 0, false, "", {"gfx is 0"}},
        SetCase{"int32_max", &kGfx, "2147483647", 0, false, "", {"gfx is 2147483647"}},
        SetCase{"int32_min", &kGfx, "-2147483648", 0, false, "", {"gfx is -2147483648"}},
        SetCase{"beyond_32_bits_malformed", &kGfx, "2147483648", 0, false, "", {"gfx is 0"}},
        SetCase{"trailing_blank_malformed", &kGfx, "100000000 ", 0, false, "", {"gfx is 0"}},
        SetCase{"refused", &kGfx, "200000000", -1, false, kGfxFailed,
                {"gfx is 200000000", "gfx_clock is 200000000"}, kRefuses},
        SetCase{"missing_node", &kGfx, "200000000", -1, false, kGfxFailed,
                {"gfx is 200000000", "gfx_clock is 200000000"}, kMissing}),
    [](const auto& info) { return std::string(info.param.name); });

// The ends are tried from both sides: 1 and 19999 are written, 0 and 20000 are not. Leading zeros
// are kept, so "000840" reaches the node as six characters.
INSTANTIATE_TEST_SUITE_P(
    PowerCap, Setting,
    ::testing::Values(
        SetCase{"highest_written", &kCap, "19999", 0, true, "", {}},
        SetCase{"lowest_written", &kCap, "1", 0, true, "", {}},
        SetCase{"leading_zeros_written", &kCap, "000840", 0, true, "", {}},
        SetCase{"line_end_written", &kCap, "840\n", 0, true, "", {}},
        SetCase{"above_range", &kCap, "20000", 0, false, "", {}},
        SetCase{"zero", &kCap, "0", 0, false, "", {}},
        SetCase{"refused", &kCap, "200", -1, false, "set power cap1 failed\n", {}, kRefuses}),
    [](const auto& info) { return std::string(info.param.name); });

// The ends named in the warning are themselves outside the range: 760 and 880 both fail. A
// rejected voltage gives -1 and the warning, where the other text setters return 0 in silence, and
// text that is no number is treated likewise.
INSTANTIATE_TEST_SUITE_P(
    Voltage, Setting,
    ::testing::Values(
        SetCase{"lower_end_refused", &kVolt, "760", -1, false, kVoltWarning, {}},
        SetCase{"upper_end_refused", &kVolt, "880", -1, false, kVoltWarning, {}},
        SetCase{"not_a_number", &kVolt, "high", -1, false, kVoltWarning, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The inclusive ends are 1950 and 5998. Outside them the call gives 0 and no line; -1 appears when
// the write itself fails, here for want of the node.
INSTANTIATE_TEST_SUITE_P(
    FanPwm, Setting,
    ::testing::Values(
        SetCase{"lowest_written", &kFan, "1950", 0, true, "", {}},
        SetCase{"highest_written", &kFan, "5998", 0, true, "", {}},
        SetCase{"plus_sign_written", &kFan, "+3000", 0, true, "", {}},
        SetCase{"below_range", &kFan, "1949", 0, false, "", {}},
        SetCase{"above_range", &kFan, "5999", 0, false, "", {}},
        SetCase{"missing_node", &kFan, "3000", -1, false, "set fan speed failed\n", {}, kMissing}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Texts that are not one optional sign, decimal digits and one optional
// line end (at most 31 characters, within 32 bits). Most of them begin
// with a number whose low 32 bits lie in the setter's range: a check of
// that number alone would let them through, and the driver would receive
// the whole text.
std::vector<std::pair<std::string, std::string>> malformed_texts(int64_t in_range) {
  const std::string n = std::to_string(in_range);
  // Adding or subtracting 2^32 leaves the low 32 bits as they were: 840 becomes 4294968136 or
  // -4294966456, and both turn into 840 again if cut to 32 bits.
  const int64_t wrap = int64_t{1} << 32;
  // one_character_too_long pads with zeros to 32 characters, 29 zeros before "840", one more than
  // the longest text accepted. The value is still in range, so the length alone decides.
  // zeros_of_200_kB does the same at a much greater length.
  return {{"low_32_bits_in_range", std::to_string(in_range + wrap)},
          {"negative_low_32_bits_in_range", std::to_string(in_range - wrap)},
          {"low_32_bits_in_range_line_end", std::to_string(in_range + wrap) + "\n"},
          {"second_line", n + "\n7777"},
          {"command_after", n + ";echo 0 > /proc/sys/kernel/printk"},
          {"fraction", n + ".9"},
          {"trailing_blank", n + " "},
          {"leading_blank", " " + n},
          {"leading_tab", "\t" + n},
          {"two_line_ends", n + "\n\n"},
          {"carriage_return", n + "\r\n"},
          {"blank_after_line_end", n + "\n "},
          {"two_signs", "+-" + n},
          {"blank_after_sign", "+ " + n},
          {"hexadecimal", "0x" + n},
          {"exponent", n + "e0"},
          {"text_of_200_kB", n + std::string(200 * 1024, ' ')},
          {"zeros_of_200_kB", std::string(200 * 1024, '0') + n},
          {"one_character_too_long", std::string(32 - n.size(), '0') + n},
          {"empty", ""},
          {"sign_alone", "-"},
          {"line_end_alone", "\n"}};
}

struct MalformedCase {
  const char* name;
  QVN_ROW_NAMED(MalformedCase)
  const SetterInfo* setter;
  int64_t in_range;  // a value the setter writes
  qvnml_return_t status;
  std::string console;
  std::vector<std::string> traced;  // the setter's own events, each call
};

class MalformedValue : public GpuTest, public ::testing::WithParamInterface<MalformedCase> {};

// A malformed text is a value outside the range: the range's result and
// lines, and the node is never opened.
TEST_P(MalformedValue, IsOutsideTheRangeAndNeverWritten) {
  const MalformedCase& c = GetParam();
  const std::string path = kHwmon0 + "/" + c.setter->node;
  boot();
  qvnml_init();
  const std::string before = driver().content(path);
  for (const auto& [name, text] : malformed_texts(c.in_range)) {
    SCOPED_TRACE(name);
    size_t from = trace_events().size();
    int32_t rc = 0;
    std::string console =
        capture_stdout([&, &text = text] { rc = c.setter->set(handle(0), text.c_str()); });
    EXPECT_EQ(rc, c.status);
    EXPECT_EQ(console, c.console);
    std::vector<Ev> want;
    for (const std::string& message : c.traced) {
      want.push_back({kClock, "qvnml_device_set_gfx_clock", message});
    }
    EXPECT_EQ(trace_events_since(from), want);
    // The open count is not reset between texts, so it must still be 0 after each of them.
    EXPECT_EQ(driver().counts(path).opens, 0);
  }
  EXPECT_TRUE(driver().writes(path).empty());
  EXPECT_EQ(driver().content(path), before);
}

// The traced clock value is 0 for a malformed text, a number outside the range, so it ends like
// any other value out of range. in_range serves to build the texts and is not itself passed bare
// to the setter.
INSTANTIATE_TEST_SUITE_P(
    Setters, MalformedValue,
    ::testing::Values(MalformedCase{"gfx_clock", &kGfx, 100000000, 0, "", {"gfx is 0"}},
                      MalformedCase{"power_cap", &kCap, 840, 0, "", {}},
                      MalformedCase{"voltage", &kVolt, 840, -1, kVoltWarning, {}},
                      MalformedCase{"fan_pwm", &kFan, 3000, 0, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes through the setters and reads back through the getters, on the second GPU, so that a
// setter stuck on the first one would be noticed.
TEST_F(GpuTest, SettingsShowInTheNextReadings) {
  boot();
  qvnml_init();
  qvnml_device_t* device = handle(1);
  ASSERT_EQ(qvnml_device_set_gfx_clock(device, "1200000000"), QVNML_SUCCESS);
  qvnml_clock_info_t clock = {};
  qvnml_device_get_clock(device, &clock);
  EXPECT_EQ(clock.gfx_freq, 1200000000u);
  ASSERT_EQ(qvnml_device_set_fan_pwm1(device, "3000"), QVNML_SUCCESS);
  int32_t pwm = 0;
  qvnml_device_get_fan_pwm(device, &pwm);
  EXPECT_EQ(pwm, 3000);
  // Only the second GPU's nodes were written.
  EXPECT_EQ(driver().counts(kHwmon0 + "/qvn_gfx_freq_mhz").writes, 0);
  EXPECT_EQ(driver().counts(kHwmon0 + "/pwm1").writes, 0);
}

const char kSetTemper[] = "qvnml_device_set_temper_info";
const std::string kCtrlMode = kHwmon0 + "/temp1_ctrl_mode";

// Type 0 uses temp_ctrl_mode and leaves the three limits in the record alone, even though they are
// filled in here. The first GPU takes the write and the second refuses it, and both calls return
// success.
TEST_F(GpuTest, ControlModeAloneWrittenWithoutWaitOrMessage) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.at(kHwmon1 + "/temp1_ctrl_mode").write_errno = EIO;
  boot(scenario);
  qvnml_init();
  qvnml_temper_set_t set = {"0", "12", "80", "90"};
  size_t from = trace_events().size();
  int32_t rc = -2;
  std::string console =
      capture_stdout([&] { rc = qvnml_device_set_temper_info(handle(0), &set, 0); });
  EXPECT_EQ(rc, QVNML_SUCCESS);
  EXPECT_EQ(console, "");
  // temp_crit is traced for type 0 as well, before the write, although it is not written.
  std::vector<Ev> want = {{kTemper, kSetTemper, "temp_crit is 90, tem_type is 0"}};
  for (const Ev& ev : write_events(kCtrlMode, "0")) want.push_back(ev);
  EXPECT_EQ(trace_events_since(from), want);
  qvnml_temper_info_t temper = {};
  // Reading the mode back shows that the write took effect, since the default machine starts with
  // 1.
  qvnml_device_get_temper_info(handle(0), &temper);
  EXPECT_EQ(temper.temp_ctrl_mode, 0);

  // A refused write is not reported.
  console = capture_stdout([&] { rc = qvnml_device_set_temper_info(handle(1), &set, 0); });
  EXPECT_EQ(rc, QVNML_SUCCESS);
  EXPECT_EQ(console, "");
  // The write was tried and failed, which the driver's record shows while the caller sees success.
  // The count is asserted first because the next line indexes the record.
  ASSERT_EQ(driver().writes(kHwmon1 + "/temp1_ctrl_mode").size(), 1u);
  EXPECT_EQ(driver().writes(kHwmon1 + "/temp1_ctrl_mode")[0].result, -EIO);
  for (const char* node : {"temp1_min", "temp1_max", "temp1_crit"}) {
    EXPECT_EQ(driver().counts(kHwmon0 + "/" + node).writes, 0);
    EXPECT_EQ(driver().counts(kHwmon1 + "/" + node).writes, 0);
  }
}

TEST_F(GpuTest, UnknownTemperTypeTracedAndRefused) {
  boot();
  qvnml_init();
  qvnml_temper_set_t set = {"1", "12", "80", "90"};
  // 4 is the first number past the types 0 to 3. 0xffffffff is traced as -1, because the type is
  // printed as a signed number.
  for (uint32_t type : {4u, 0xffffffffu}) {
    size_t from = trace_events().size();
    int32_t rc = 0;
    std::string console =
        capture_stdout([&] { rc = qvnml_device_set_temper_info(handle(0), &set, type); });
    EXPECT_EQ(rc, QVNML_ERROR_FAILED);
    EXPECT_EQ(console, "invaild temper type\n");
    EXPECT_EQ(trace_events_since(from),
              (std::vector<Ev>{
                  {kTemper, kSetTemper,
                   "temp_crit is 90, tem_type is " + std::to_string(static_cast<int32_t>(type))}}));
  }
  for (const char* node : {"temp1_ctrl_mode", "temp1_min", "temp1_max", "temp1_crit"}) {
    EXPECT_EQ(driver().counts(kHwmon0 + "/" + node).opens, 0) << node;
  }
}

// A field of the chosen type that is not one to four decimal digits,
// terminated within its 5 bytes, is refused before anything is written:
// the type's failure line and QVNML_ERROR_FAILED (no line for the control
// mode), no wait. Each text is read within its field even when the caller
// did not terminate it: the record ends right before a guard page.
TEST_F(GpuTest, TemperFieldsThatAreNoNumbersAreRefusedUnwritten) {
  boot();
  qvnml_init();
  // Five characters fill the field and leave no room for the terminator, so "12345" and "00000"
  // fail by length though they are all digits. "80\n" fails here, whereas the text setters above
  // accept one line end.
  const std::vector<std::string> malformed = {"-80", "+80", " 80", "80 ",   "80\n", "8.5",
                                              "8a",  "0x5", "",    "12345", "00000"};
  struct Type {
    uint32_t code;
    char (qvnml_temper_set_t::*field)[5];
    std::string console;
  };
  const Type types[] = {{0, &qvnml_temper_set_t::temp_ctrl_mode, ""},
                        {1, &qvnml_temper_set_t::temp_min, "set temper min failed\n"},
                        {2, &qvnml_temper_set_t::temp_max, "set temper max failed\n"},
                        {3, &qvnml_temper_set_t::temp_crit, "set temper crit failed\n"}};
  for (const Type& type : types) {
    for (const std::string& text : malformed) {
      SCOPED_TRACE("type " + std::to_string(type.code) + ", text \"" + text + "\"");
      Guarded<qvnml_temper_set_t> set(0);
      // The other fields hold valid numbers, so the field under test is the sole reason for the
      // refusal. The lengths include the terminator: 2 bytes for "1", 3 for "12".
      memcpy(set->temp_ctrl_mode, "1", 2);
      memcpy(set->temp_min, "12", 3);
      memcpy(set->temp_max, "80", 3);
      memcpy(set->temp_crit, "90", 3);
      // Clearing the field first terminates the texts shorter than 5 characters, and gives an
      // empty field for the empty text.
      memset((*set.get()).*type.field, 0, 5);
      memcpy((*set.get()).*type.field, text.data(), text.size());  // 5 characters: unterminated
      // Taken after the bad text is in place, since for type 3 that text is what gets traced.
      // strnlen stops at 5 bytes, so an unterminated "12345" is expected as those five characters.
      const std::string crit(set->temp_crit, strnlen(set->temp_crit, 5));
      size_t from = trace_events().size();
      int32_t rc = 0;
      std::string console = capture_stdout(
          [&] { rc = qvnml_device_set_temper_info(handle(0), set.get(), type.code); });
      EXPECT_EQ(rc, QVNML_ERROR_FAILED);
      EXPECT_EQ(console, type.console);
      std::vector<Ev> want = {
          {kTemper, kSetTemper,
           "temp_crit is " + crit + ", tem_type is " + std::to_string(type.code)}};
      // Types 1 and 3 trace more before they refuse the field; types 0 and 2 add nothing to the
      // opening event.
      if (type.code == 1) want.push_back({kTemper, kSetTemper, "temp_min is " + text});
      if (type.code == 3) {
        want.push_back({kTemper, kSetTemper, "enter temper_crit_type"});
        want.push_back({kTemper, kSetTemper, "temper crit "});
      }
      EXPECT_EQ(trace_events_since(from), want);
    }
  }
  // Checked after the 4 types with 11 texts each, so a single open in any of the 44 calls fails.
  for (const char* node : {"temp1_ctrl_mode", "temp1_min", "temp1_max", "temp1_crit"}) {
    EXPECT_EQ(driver().counts(kHwmon0 + "/" + node).opens, 0) << node;
  }
}

}  // namespace
}  // namespace qvntest
