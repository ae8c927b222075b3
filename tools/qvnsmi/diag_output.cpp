/*
 * Turns a finished diagnosis into text, as tables for people or as one JSON document for programs.
 * Both take each result as already decided in the structures passed in; the verdict lines only
 * look up which checks or GPUs carry that result. The caller gets a string ending in a newline and
 * does the writing.
 */
#include "diag_output.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "text_format.h"

namespace qvnsmi {
namespace {

using qvntools::CheckOutcome;
using qvntools::result_key;

constexpr size_t kGap = 2;  // blanks between columns

// One table of checks: a header and a row per check, each column as wide as
// its widest text; the next step, last, is never padded.
std::string checks_table(const std::vector<CheckOutcome>& checks) {
  size_t name_width = 5, reason_width = 6;  // "CHECK", "REASON"
  for (const CheckOutcome& check : checks) {
    name_width = std::max(name_width, std::string(check.name).size());
    reason_width = std::max(reason_width, check.reason.size());
  }
  const auto row = [&](const std::string& name, const std::string& result,
                       const std::string& reason, const std::string& next) {
    std::string line = "  " + name + std::string(name_width + kGap - name.size(), ' ');
    // The 6 is the length of "RESULT", so a four-letter key gets 6 + 2 - 4 = 4 blanks. The
    // subtraction is unsigned: a key longer than 8 would wrap to a huge count.
    line += result + std::string(6 + kGap - result.size(), ' ');
    line += reason + std::string(reason_width + kGap - reason.size(), ' ');
    return line + next + "\n";
  };
  std::string text = row("CHECK", "RESULT", "REASON", "NEXT STEP");
  for (const CheckOutcome& check : checks) {
    text += row(check.name, result_key(check.result), printable(check.reason), check.next_step);
  }
  return text;
}

// The checks that gave the result, for a verdict line: "(pcie.link)".
std::string worst_checks(qvntools::CheckResult result, const std::vector<CheckOutcome>& checks) {
  // A pass has no check to blame, so its verdict line ends without brackets.
  if (result == qvntools::CheckResult::kPass) return "";
  std::string names;
  for (const CheckOutcome& check : checks) {
    if (check.result == result) names += (names.empty() ? "" : ", ") + std::string(check.name);
  }
  return " (" + names + ")";
}

nlohmann::json check_json(const CheckOutcome& check) {
  return {{"name", check.name},
          {"result", result_key(check.result)},
          {"reason_code", check.code},
          {"reason", check.reason},
          {"next_step", check.next_step}};
}

}  // namespace

std::string diag_table(const MachineDiagnosis& machine) {
  std::string text;
  for (const GpuDiagnosis& gpu : machine.gpus) {
    text += format("GPU %u  %s  %s\n", gpu.index, printable(gpu.bus_id).c_str(),
                   printable(gpu.name).c_str());
    text += checks_table(gpu.checks);
    text += format("GPU %u: %s", gpu.index, result_key(gpu.result)) +
            worst_checks(gpu.result, gpu.checks) + "\n\n";
  }
  text += "Machine\n" + checks_table({machine.presence});
  // Names whatever shares the machine's result, presence first: if presence passed and GPUs 0 and
  // 2 both have the machine's failing result, this becomes "GPU 0, GPU 2".
  std::string worst;
  if (machine.presence.result == machine.result && machine.result != qvntools::CheckResult::kPass)
    worst = "presence";
  for (const GpuDiagnosis& gpu : machine.gpus) {
    if (gpu.result == machine.result && machine.result != qvntools::CheckResult::kPass)
      worst += (worst.empty() ? "GPU " : ", GPU ") + std::to_string(gpu.index);
  }
  text += std::string("Machine: ") + result_key(machine.result) +
          (worst.empty() ? "" : " (" + worst + ")") + "\n";
  return text;
}

std::string diag_json(const MachineDiagnosis& machine) {
  // Made an array explicitly, so that a machine without GPUs gives [] and not null.
  nlohmann::json gpus = nlohmann::json::array();
  for (const GpuDiagnosis& gpu : machine.gpus) {
    nlohmann::json checks = nlohmann::json::array();
    for (const CheckOutcome& check : gpu.checks) checks.push_back(check_json(check));
    gpus.push_back({{"index", gpu.index},
                    {"bus_id", gpu.bus_id},
                    {"result", result_key(gpu.result)},
                    {"checks", checks}});
  }
  nlohmann::json presence = check_json(machine.presence);
  // The key "presence" already names this check; what the other checks lack, the missing and
  // unread GPUs, is added instead.
  presence.erase("name");
  presence["missing"] = machine.missing;
  presence["unread"] = machine.unread;
  const nlohmann::json document = {{"level", machine.level},
                                   {"result", result_key(machine.result)},
                                   {"presence", presence},
                                   {"gpus", gpus}};
  // Strings go in unfiltered, unlike in the table. With the replace handler, invalid UTF-8 becomes
  // U+FFFD; the default handler would throw and lose the whole document.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qvnsmi
