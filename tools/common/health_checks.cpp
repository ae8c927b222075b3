/*
 * Turns GPU readings and a PCI bus scan into outcomes that carry a result, a fixed code, a reason
 * with its numbers and a next step. check_gpu walks kChecks in order and hands one GpuSample to
 * each row's evaluator; check_presence stands apart, since it compares the whole machine's bus
 * with the library's GPUs. An evaluator first asks missing or missing_any whether its values are
 * there, then compares them and passes a code to outcome, which takes the result from kReasons.
 * Unless the sample timed out, the caller must set both first and last, because check_errors
 * dereferences last even at level 1.
 */
#include "health_checks.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>

#include "formatted.h"

namespace qvntools {
namespace {

// Thresholds that are the checks' own; the GPU's limits come from its nodes.
constexpr int64_t kCriticalMarginC = 5;  // fail this close below temp1_crit
constexpr size_t kNamedFieldsMax = 6;    // fields named in a reason, then "and N more"

// Each kind of outcome: its code (metrics' reason_code label), its result,
// and the next step for the operator.
struct ReasonKind {
  const char* code;
  CheckResult result;
  const char* next_step;
};
// Rows are found by their code, not their position, so codes must be unique and a new one needs
// its row here before an evaluator uses it. Outcomes keep pointers to these strings, which live as
// long as the program.
constexpr ReasonKind kReasons[] = {
    {"ok", CheckResult::kPass, "nothing to do"},
    {"not_supported", CheckResult::kSkip, "nothing to do: the driver gives no such value"},
    {"needs_root", CheckResult::kSkip, "run qvnsmi diag as root for this check"},
    {"value_unreadable", CheckResult::kSkip,
     "see the sensors check: the value it needs could not be read"},
    {"not_read", CheckResult::kSkip, "see the response check: the GPU did not answer"},
    {"link_degraded", CheckResult::kWarn,
     "check again under load (an idle link may train down); if it stays low, reseat the "
     "card or try another slot"},
    {"aer_correctable", CheckResult::kPass,
     "nothing to do; qvnsmi diag -r 2 shows whether they rise"},
    {"aer_nonfatal", CheckResult::kWarn,
     "read the kernel log (dmesg) for AER messages of this bus id; reseat the card if they "
     "recur"},
    {"aer_fatal", CheckResult::kFail,
     "drain the node, read the kernel log (dmesg) for this bus id, reset or reseat the GPU"},
    {"aer_rising", CheckResult::kWarn,
     "errors arrive now: read the kernel log (dmesg) for this bus id; reseat the card"},
    {"near_critical", CheckResult::kFail,
     "reduce the load now and check the fan and the airflow: the GPU shuts down at its "
     "critical threshold"},
    {"above_max", CheckResult::kWarn, "check the fan, the airflow and the room's temperature"},
    {"control_off", CheckResult::kWarn,
     "turn it back on (as root: qvnsmi -i N --set-temp-mode 1) unless it is off on purpose"},
    {"fan_stopped", CheckResult::kFail, "reduce the load and replace the fan (or its sensor)"},
    {"fan_below_min", CheckResult::kWarn,
     "check the fan for dust or wear; replace it if it stays slow"},
    {"above_cap", CheckResult::kWarn,
     "check the cap (qvnsmi -q) and the power supply; report it to the maker if it persists"},
    {"sensor_failed", CheckResult::kFail,
     "read the kernel log (dmesg) for this GPU (qvnsmi -q -i N shows what is missing); "
     "reload the driver or reset the GPU"},
    {"no_answer", CheckResult::kFail,
     "read the kernel log (dmesg) for hung tasks; drain the node and reset the GPU"},
    {"gpu_without_card", CheckResult::kFail,
     "read the kernel log (dmesg) for the qvngpu probe of this bus id; reload the driver or "
     "reseat the card"},
    {"card_off_bus", CheckResult::kFail,
     "read the kernel log (dmesg) for a surprise removal; reboot the node"},
    {"gpus_unread", CheckResult::kFail,
     "split the GPUs among machines or watch the rest otherwise: they are not monitored"},
    {"no_bus_listing", CheckResult::kSkip,
     "nothing to do where /sys/bus/pci lists no device (a container without it)"},
};

// Compares the text and not the pointers, so a literal written in an evaluator matches the row
// that spells it the same.
const ReasonKind& kind_of(const char* code) {
  for (const ReasonKind& kind : kReasons) {
    if (std::strcmp(kind.code, code) == 0) return kind;
  }
  return kReasons[0];  // codes are the table's own: never reached
}

// The outcome stores name as the bare pointer it was given, so the name must outlive it: the
// evaluators' kName arrays are static for this, and the rows' names are literals. The code stored
// is the table's pointer, not the argument.
CheckOutcome outcome(const char* name, const char* code, std::string reason) {
  const ReasonKind& kind = kind_of(code);
  return {name, kind.result, kind.code, std::move(reason), kind.next_step};
}

// The outcome of a check whose value is missing from the reading, or
// nothing when it is there. A value that could not be read is the sensors
// check's failure: the checks that need it skip and point there.
std::optional<CheckOutcome> missing(const char* name, const GpuReading& reading,
                                    qvnml_field_t field, const char* what) {
  // The field itself is the index into numbers. The default branch takes kFailed and whatever
  // other reason is not named above, so an unexpected reason skips the check and never lets a bad
  // number through.
  switch (reading.numbers[field].reason) {
    case Reason::kNone:
      return std::nullopt;
    case Reason::kNotSupported:
      return outcome(name, "not_supported", format("the driver gives no %s for this GPU", what));
    case Reason::kNoPermission:
      return outcome(name, "needs_root", format("reading the %s needs root", what));
    default:
      return outcome(name, "value_unreadable", format("the %s could not be read", what));
  }
}

std::optional<CheckOutcome> missing_any(const char* name, const GpuReading& reading,
                                        std::initializer_list<qvnml_field_t> fields,
                                        const char* what) {
  // The first field that is missing decides the outcome, so the order of the list matters when
  // several are missing for different reasons: an unsupported first field gives not_supported even
  // if the second one failed to read.
  for (qvnml_field_t field : fields) {
    if (auto out = missing(name, reading, field, what)) return out;
  }
  return std::nullopt;
}

// Call it only after missing or missing_any has let the field pass: it does not look at the reason
// that tells whether the number was read.
int64_t value(const GpuReading& reading, qvnml_field_t field) {
  return reading.numbers[field].value;
}

std::string speed_text(int64_t tenths) {
  // The speed comes in tenths so that it stays an integer: 25 gives "2.5 GT/s" and 160 gives "16.0
  // GT/s".
  return format("%" PRId64 ".%" PRId64 " GT/s", tenths / 10, tenths % 10);
}

CheckOutcome check_link(const GpuSample& sample) {
  static constexpr char kName[] = "pcie.link";
  const GpuReading& r = *sample.first;
  if (auto out = missing_any(kName, r,
                             {QVNML_FI_PCIE_SPEED_CURRENT, QVNML_FI_PCIE_SPEED_MAX,
                              QVNML_FI_PCIE_WIDTH_CURRENT, QVNML_FI_PCIE_WIDTH_MAX},
                             "PCIe link state"))
    return *out;
  const int64_t speed = value(r, QVNML_FI_PCIE_SPEED_CURRENT);
  const int64_t max_speed = value(r, QVNML_FI_PCIE_SPEED_MAX);
  const int64_t width = value(r, QVNML_FI_PCIE_WIDTH_CURRENT);
  const int64_t max_width = value(r, QVNML_FI_PCIE_WIDTH_MAX);
  const std::string trained = speed_text(speed) + " x" + std::to_string(width);
  const std::string maximum = speed_text(max_speed) + " x" + std::to_string(max_width);
  // Either shortfall is enough. A link at 160 of 160 tenths but x8 of x16 warns with "trained at
  // 16.0 GT/s x8 of 16.0 GT/s x16".
  if (speed < max_speed || width < max_width) {
    return outcome(kName, "link_degraded", "trained at " + trained + " of " + maximum);
  }
  return outcome(kName, "ok", "trained at " + trained + ", its maximum");
}

// The rise of the correctable and non-fatal totals over a level-2 sample,
// or nothing when they held still (or could not be compared).
std::optional<CheckOutcome> rising_errors(const GpuSample& sample) {
  // A level-1 sample has last equal to first and so nothing to compare. The test for a positive
  // duration also keeps the division below from dividing by zero.
  if (sample.level < 2 || sample.last == sample.first || sample.sample_seconds <= 0) {
    return std::nullopt;
  }
  std::string rises;
  for (const auto& [field, what] : {std::pair{QVNML_FI_PCIE_AER_CORRECTABLE, "correctable"},
                                    std::pair{QVNML_FI_PCIE_AER_NONFATAL, "non-fatal"}}) {
    const NumberValue& before = sample.first->numbers[field];
    const NumberValue& after = sample.last->numbers[field];
    // A total that could not be read at either end is left out on its own; the other one can still
    // report its rise.
    if (before.reason != Reason::kNone || after.reason != Reason::kNone) continue;
    const int64_t rise = after.value - before.value;
    // A total that fell, as after a counter reset, is treated like one that held still.
    if (rise <= 0) continue;
    // With 3 more errors over 10 s this is 3 * 60 / 10 = 18, and the text reads "rose by 3 in 10.0
    // s (18 per minute)".
    const double per_minute = static_cast<double>(rise) * 60 / sample.sample_seconds;
    rises += format("%s%s errors rose by %" PRId64 " in %.1f s (%.0f per minute)",
                    rises.empty() ? "" : "; ", what, rise, sample.sample_seconds, per_minute);
  }
  if (rises.empty()) return std::nullopt;
  return outcome("pcie.errors", "aer_rising", rises);
}

// The totals as the sample ends (level 1: its one reading), so that a
// fatal error that came during a level-2 sample fails too.
CheckOutcome check_errors(const GpuSample& sample) {
  static constexpr char kName[] = "pcie.errors";
  const GpuReading& r = *sample.last;
  // All three totals must be there in the last reading, or the whole check skips. rising_errors
  // looks at the reasons again because it also needs the first reading.
  if (auto out = missing_any(
          kName, r,
          {QVNML_FI_PCIE_AER_CORRECTABLE, QVNML_FI_PCIE_AER_FATAL, QVNML_FI_PCIE_AER_NONFATAL},
          "AER error counts"))
    return *out;
  const int64_t correctable = value(r, QVNML_FI_PCIE_AER_CORRECTABLE);
  const int64_t fatal = value(r, QVNML_FI_PCIE_AER_FATAL);
  const int64_t nonfatal = value(r, QVNML_FI_PCIE_AER_NONFATAL);
  const std::string counts =
      format("%" PRId64 " fatal, %" PRId64 " non-fatal, %" PRId64 " correctable since boot", fatal,
             nonfatal, correctable);
  // Tested before the rise, so that a fatal error, which fails, is not hidden behind the warning
  // for rising errors.
  if (fatal > 0) return outcome(kName, "aer_fatal", counts);
  // Errors arriving now say more than a total since boot.
  if (auto rising = rising_errors(sample)) {
    // The totals go in front of the rise, so the reason shows both. The same correctable count
    // that passes while it holds still becomes a warning here once it rises during the sample.
    rising->reason = counts + "; " + rising->reason;
    return *rising;
  }
  // From here on no rise was found, so the totals since boot decide, the more severe kind first.
  if (nonfatal > 0) return outcome(kName, "aer_nonfatal", counts);
  if (correctable > 0) return outcome(kName, "aer_correctable", counts);
  return outcome(kName, "ok", counts);
}

CheckOutcome check_temperature(const GpuSample& sample) {
  static constexpr char kName[] = "temperature";
  const GpuReading& r = *sample.first;
  if (auto out = missing_any(kName, r, {QVNML_FI_TEMP_INPUT, QVNML_FI_TEMP_MAX, QVNML_FI_TEMP_CRIT},
                             "core temperature or its thresholds"))
    return *out;
  const int64_t temp = value(r, QVNML_FI_TEMP_INPUT);
  const int64_t max = value(r, QVNML_FI_TEMP_MAX);
  const int64_t crit = value(r, QVNML_FI_TEMP_CRIT);
  const std::string text = format(
      "%" PRId64 " C; upper threshold %" PRId64 " C, critical %" PRId64 " C", temp, max, crit);
  // The critical test comes first so that a failure wins where both thresholds are crossed. With
  // max 90 and crit 100, 95 C fails, 94 C and 90 C warn, and 89 C passes. If max lies within the
  // margin or above it, the warning is never reached.
  if (temp >= crit - kCriticalMarginC) {
    return outcome(kName, "near_critical",
                   text + format(" (fails from %" PRId64 " C)", crit - kCriticalMarginC));
  }
  if (temp >= max) return outcome(kName, "above_max", text);
  return outcome(kName, "ok", text);
}

CheckOutcome check_temperature_control(const GpuSample& sample) {
  static constexpr char kName[] = "temperature.control";
  const GpuReading& r = *sample.first;
  if (auto out = missing(kName, r, QVNML_FI_TEMP_CTRL_MODE, "temperature control mode"))
    return *out;
  // Only 0 counts as off; whatever other mode the driver reports passes, with its number in the
  // reason.
  if (value(r, QVNML_FI_TEMP_CTRL_MODE) == 0) {
    return outcome(kName, "control_off", "temperature control mode is 0 (off)");
  }
  return outcome(
      kName, "ok",
      format("temperature control mode is %" PRId64 " (on)", value(r, QVNML_FI_TEMP_CTRL_MODE)));
}

CheckOutcome check_fan(const GpuSample& sample) {
  static constexpr char kName[] = "fan";
  const GpuReading& r = *sample.first;
  if (auto out =
          missing_any(kName, r, {QVNML_FI_FAN_SPEED, QVNML_FI_FAN_MIN}, "fan speed or its minimum"))
    return *out;
  const int64_t rpm = value(r, QVNML_FI_FAN_SPEED);
  const int64_t min = value(r, QVNML_FI_FAN_MIN);
  const std::string text = format("%" PRId64 " RPM; its minimum %" PRId64 " RPM", rpm, min);
  // Zero is tested before the minimum because it would otherwise come out as a mere warning for a
  // slow fan, or as a pass where the minimum itself is 0.
  if (rpm == 0) return outcome(kName, "fan_stopped", text);
  if (rpm < min) return outcome(kName, "fan_below_min", text);
  return outcome(kName, "ok", text);
}

CheckOutcome check_power(const GpuSample& sample) {
  static constexpr char kName[] = "power";
  const GpuReading& r = *sample.first;
  if (auto out = missing_any(kName, r, {QVNML_FI_POWER_AVERAGE, QVNML_FI_POWER_CAP},
                             "power draw or its cap"))
    return *out;
  const int64_t draw = value(r, QVNML_FI_POWER_AVERAGE);
  const int64_t cap = value(r, QVNML_FI_POWER_CAP);
  const std::string text = format("draws %" PRId64 " W; cap %" PRId64 " W", draw, cap);
  // A draw equal to the cap passes: at a cap of 300 W, 300 W is ok and 301 W warns.
  return outcome(kName, draw > cap ? "above_cap" : "ok", text);
}

// The field names in a reason: the first few, then how many more.
std::string named(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < kNamedFieldsMax; ++i) {
    text += (i ? ", " : "") + names[i];
  }
  if (names.size() > kNamedFieldsMax) {
    text += format(" and %zu more", names.size() - kNamedFieldsMax);
  }
  return text;
}

// Goes through the whole field table rather than a list of its own, so a field added there is
// checked here without a change. Other checks point to this one when they skip with
// value_unreadable.
CheckOutcome check_sensors(const GpuSample& sample) {
  static constexpr char kName[] = "sensors";
  std::vector<std::string> failed, denied;
  size_t read = 0;
  for (const FieldSpec& spec : fields()) {
    // The tool's own values (the index, the reading's time) and those
    // derived from another (the fan's percent) are no sensors of their own.
    if (spec.text == TextSource::kIndex || spec.text == TextSource::kTimestamp ||
        spec.text == TextSource::kFanPercent) {
      continue;
    }
    const FieldValue v = value_of(*sample.first, spec);
    // A value the driver does not support matches none of these three tests: it is neither counted
    // as read nor held against the GPU.
    if (v.reason == Reason::kNone) ++read;
    if (v.reason == Reason::kFailed) failed.push_back(spec.name);
    if (v.reason == Reason::kNoPermission) denied.push_back(spec.name);
  }
  // Failures are reported ahead of denied values, because a skip for missing root would otherwise
  // hide a sensor that really failed.
  if (!failed.empty()) {
    return outcome(kName, "sensor_failed",
                   format("%zu values could not be read: ", failed.size()) + named(failed));
  }
  if (!denied.empty()) {
    return outcome(kName, "needs_root",
                   format("%zu values read; %zu need root: ", read, denied.size()) + named(denied));
  }
  return outcome(kName, "ok", format("%zu values read, none failed", read));
}

// Uses only the timing members of the sample and not its readings, so it can run when a read never
// finished. Seconds become milliseconds for the slowest read: 0.25 gives "250 ms".
CheckOutcome check_response(const GpuSample& sample) {
  static constexpr char kName[] = "response";
  if (sample.timed_out) {
    return outcome(
        kName, "no_answer",
        format("a read did not finish within the deadline of %.1f s", sample.deadline_seconds));
  }
  return outcome(kName, "ok",
                 format("the slowest read took %.0f ms (deadline %.1f s)",
                        sample.slowest_read_seconds * 1000, sample.deadline_seconds));
}

using CheckFunction = CheckOutcome (*)(const GpuSample&);

// Ties a check's description to its evaluator. The evaluator names itself through its own kName,
// while check_gpu uses spec.name for a check it did not run, so the two must be spelled the same.
struct CheckRow {
  CheckSpec spec;
  CheckFunction evaluate;
};

// The order of the rows is the order of both gpu_checks() and the outcomes of check_gpu. The
// threshold texts are written by hand and do not follow the code: "temp1_crit - 5 C" has to change
// together with kCriticalMarginC. The level is descriptive too, since check_gpu does not consult
// it.
const CheckRow kChecks[] = {
    {{"pcie.link", 1, "PCIe link speed and width, current and maximum",
      "warn: trained below its maximum speed or width"},
     check_link},
    {{"pcie.errors", 1, "AER totals since boot: fatal, non-fatal, correctable",
      "fail: fatal above 0; warn: non-fatal above 0; level 2 warn: correctable or non-fatal "
      "rising during the sample"},
     check_errors},
    {{"temperature", 1, "core temperature, temp1_max, temp1_crit",
      "fail: at or above temp1_crit - 5 C; warn: at or above temp1_max"},
     check_temperature},
    {{"temperature.control", 1, "temperature control mode", "warn: mode 0 (off)"},
     check_temperature_control},
    {{"fan", 1, "fan speed, fan1_min", "fail: 0 RPM; warn: below fan1_min"}, check_fan},
    {{"power", 1, "average power draw, power1_cap", "warn: draw above the cap"}, check_power},
    {{"sensors", 1, "every value the tools show",
      "fail: a value that exists could not be read; skip: values that need root"},
     check_sensors},
    {{"response", 2, "the time of every read",
      "fail: a read did not finish within the deadline (--timeout); level 1 only then"},
     check_response},
};

// result_key uses the enum's number as the index. The assertion below catches a wrong count of
// keys but not two that are swapped.
constexpr const char* kResultKeys[] = {"pass", "warn", "fail", "skip"};
static_assert(std::size(kResultKeys) == static_cast<size_t>(CheckResult::kSkip) + 1,
              "a key for each result, in the order of CheckResult");

// Ranks for the worst result: a skip says nothing, so it ranks below a pass.
int rank(CheckResult result) {
  switch (result) {
    case CheckResult::kSkip:
      return 0;
    case CheckResult::kPass:
      return 1;
    case CheckResult::kWarn:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

// The extern declaration in the header gives this constant external linkage, which a const at
// namespace scope lacks by default. The 16 in the text is typed by hand and must follow
// kLibraryGpuLimit.
const CheckSpec kPresenceCheck = {
    "presence", 1,
    "the maker's display-class functions on the PCI bus (/sys/bus/pci/devices) and the "
    "driver's GPUs",
    "fail: a GPU on the bus without its card, a card not on the bus, more GPUs than the "
    "library reads (16)"};

const char* result_key(CheckResult result) {
  return kResultKeys[static_cast<size_t>(result)];
}

CheckResult worse(CheckResult a, CheckResult b) {
  // Equal ranks mean equal results here, so it does not matter which one a tie returns.
  return rank(a) >= rank(b) ? a : b;
}

CheckResult overall(const std::vector<CheckOutcome>& outcomes) {
  // Starting from a pass means that skips, which rank lower, cannot change the result, and that an
  // empty list passes. Skip, warn, pass gives warn.
  CheckResult result = CheckResult::kPass;
  for (const CheckOutcome& outcome : outcomes) result = worse(result, outcome.result);
  return result;
}

const std::vector<CheckSpec>& gpu_checks() {
  // Filled on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialisation happen once even with several threads.
  static const std::vector<CheckSpec> specs = [] {
    std::vector<CheckSpec> out;
    for (const CheckRow& row : kChecks) out.push_back(row.spec);
    return out;
  }();
  return specs;
}

std::vector<CheckOutcome> check_gpu(const GpuSample& sample) {
  std::vector<CheckOutcome> outcomes;
  for (const CheckRow& row : kChecks) {
    // The response row is recognised by its function, so renaming the check or moving its row does
    // not break the special handling below.
    const bool response = row.evaluate == check_response;
    if (response && sample.level < 2 && !sample.timed_out) continue;
    // After a timeout no evaluator that reads first or last is run. The seven other checks each
    // get a not_read skip, which keeps their place in the output, and response alone fails with
    // no_answer.
    if (sample.timed_out && !response) {
      outcomes.push_back(outcome(row.spec.name, "not_read",
                                 "not checked: the GPU did not answer within the deadline"));
      continue;
    }
    outcomes.push_back(row.evaluate(sample));
  }
  return outcomes;
}

namespace {

std::string count_text(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

CheckOutcome check_presence(const BusScan& bus, const std::vector<std::string>& gpu_bus_ids,
                            uint32_t library_limit, std::vector<std::string>* missing_out,
                            uint32_t* unread_out) {
  static constexpr char kName[] = "presence";
  // Both outputs are reset before the first return, so a caller that reuses them between scans
  // sees nothing stale. They are written without a test, so neither pointer may be null.
  missing_out->clear();
  *unread_out = 0;
  if (!bus.listed) {
    return outcome(kName, "no_bus_listing", "/sys/bus/pci/devices lists no device: not checked");
  }
  // Bus ids are matched as exact text, so the caller must spell them as the scan does, like
  // "0000:03:00.0".
  const std::set<std::string> cards(gpu_bus_ids.begin(), gpu_bus_ids.end());
  std::set<std::string> on_bus;
  // Only a full library can explain a driven GPU that it does not list. Below the limit, a
  // function the library lacks goes to missing_out even when it is bound to the driver.
  const bool library_full = gpu_bus_ids.size() >= library_limit;
  for (const BusGpu& gpu : bus.gpus) {
    on_bus.insert(gpu.bus_id);
    if (cards.count(gpu.bus_id)) continue;
    // Past the library's limit a GPU bound to the driver has its card, only
    // unread; any other has none.
    if (library_full && gpu.bound_to_driver) {
      // With a limit of 16, 16 GPUs read and 18 on the bus, the two left over count as unread if
      // both are bound to the driver; one that is not bound goes to missing_out instead.
      ++*unread_out;
    } else {
      missing_out->push_back(gpu.bus_id);
    }
  }
  // The opposite direction: GPUs the library still gives although the scan did not find them on
  // the bus.
  std::vector<std::string> off_bus;
  for (const std::string& id : gpu_bus_ids) {
    if (!on_bus.count(id)) off_bus.push_back(id);
  }
  const std::string listed = count_text(bus.gpus.size(), "GPU", "GPUs") + " on the bus, " +
                             count_text(gpu_bus_ids.size(), "GPU", "GPUs") + " read";
  // Several findings can hold at once but only one outcome is returned, in this order: functions
  // without a card, cards off the bus, GPUs unread. All three fail, and missing_out and unread_out
  // are filled whichever is reported.
  if (!missing_out->empty()) {
    return outcome(
        kName, "gpu_without_card",
        "on the bus at " + named(*missing_out) + " but not driven by qvngpu (" + listed + ")");
  }
  if (!off_bus.empty()) {
    return outcome(
        kName, "card_off_bus",
        "the driver's GPU at " + named(off_bus) + " is not on the PCI bus (" + listed + ")");
  }
  if (*unread_out > 0) {
    return outcome(kName, "gpus_unread",
                   count_text(*unread_out, "GPU is", "GPUs are") +
                       format(" not read: the library reads at most %u (", library_limit) + listed +
                       ")");
  }
  return outcome(kName, "ok", listed + ", each driven by qvngpu");
}

}  // namespace qvntools
