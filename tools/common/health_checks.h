// The health checks of a GPU and of the machine, shared by qvnsmi diag and
// the exporter: each check one row of a table (its name, what it reads, its
// thresholds), each kind of outcome one row of a table of reasons (a fixed
// code, the result, the next step an operator can take), and one evaluator
// that turns readings into outcomes with the numbers that led to them.
#ifndef QVN_TOOLS_HEALTH_CHECKS_H_
#define QVN_TOOLS_HEALTH_CHECKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "gpu_reading.h"
#include "pci_bus_scan.h"

namespace qvntools {

// The result of a check, best first; kSkip: the check could not be made.
enum class CheckResult { kPass, kWarn, kFail, kSkip };
// "pass", "warn", "fail", "skip".
const char* result_key(CheckResult result);
// The worse of two results; a skip is better than a pass (it tells nothing).
CheckResult worse(CheckResult a, CheckResult b);

// What a check found on one GPU (or on the machine).
struct CheckOutcome {
  const char* name = "";  // "pcie.link"
  CheckResult result = CheckResult::kSkip;
  const char* code = "";       // the kind of reason, fixed: "link_degraded"
  std::string reason;          // plain words with the numbers behind them
  const char* next_step = "";  // what the operator can do
};

// A check as the documentation lists it.
struct CheckSpec {
  const char* name;
  int level;          // 1: from one reading; 2: from a sample over time as well
  const char* reads;  // what it reads
  const char* thresholds;
};
// Every per-GPU check, in the order of the outputs; presence (machine-wide)
// is kPresenceCheck.
const std::vector<CheckSpec>& gpu_checks();
extern const CheckSpec kPresenceCheck;

// What the checks of one GPU read.
struct GpuSample {
  const GpuReading* first = nullptr;  // the reading every level-1 check judges
  const GpuReading* last = nullptr;   // level 2: the last of the sample, else first
  double sample_seconds = 0;          // between first and last
  bool timed_out = false;             // a read did not finish within the deadline
  double slowest_read_seconds = 0;    // the longest read that finished
  double deadline_seconds = 0;
  int level = 1;
};

// Every check of the GPU in the order of gpu_checks(); at level 1 the
// response check only when a read timed out.
std::vector<CheckOutcome> check_gpu(const GpuSample& sample);

// The machine-wide presence check: every display-class function of the
// maker on the bus driven (one of the library's GPUs, whose bus ids are
// given), every GPU of the library on the bus, none beyond what the library
// reads (library_limit). The functions without their card go into
// *missing, the count of those the library does not read into *unread.
CheckOutcome check_presence(const BusScan& bus, const std::vector<std::string>& gpu_bus_ids,
                            uint32_t library_limit, std::vector<std::string>* missing,
                            uint32_t* unread);

// The most GPUs the library reads (its table of every GPU).
constexpr uint32_t kLibraryGpuLimit = 16;

// The worst result among outcomes, kPass when all passed or were skipped.
CheckResult overall(const std::vector<CheckOutcome>& outcomes);

}  // namespace qvntools

#endif  // QVN_TOOLS_HEALTH_CHECKS_H_
