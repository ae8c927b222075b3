// What the command line asks for, and the exit statuses the tool ends with.
#ifndef QVNSMI_OPTIONS_H_
#define QVNSMI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu_fields.h"

namespace qvnsmi {

// Exit statuses, documented in --help and the man page: scripts rely on them.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,        // a reading or a setting failed
  kExitUsage = 2,         // the command line is wrong
  kExitNoSuchGpu = 3,     // -i names no GPU, or there is none
  kExitNoPermission = 4,  // a setting asked for by a user who is not root
  kExitOutOfRange = 5,    // a setting's value lies outside what the GPU accepts
};

enum class Mode { kSummary, kReport, kQuery, kDmon, kHelpQuery, kVersion };

// One --set-... of the command line, in the option's own unit.
enum class SettingKind {
  kGfxClock,
  kPowerCap,
  kVoltage,
  kFanPwm,
  kTempMode,
  kTempMin,
  kTempMax,
  kTempCrit
};

struct SettingRequest {
  SettingKind kind;
  int64_t value;
};

struct Options {
  Mode mode = Mode::kSummary;
  bool json = false;
  bool verbose = false;
  bool out_of_band = false;
  std::vector<std::string> gpu_ids;  // -i: indexes or bus ids, as typed
  std::vector<const qvntools::FieldSpec*> query_fields;
  bool csv_header = true;
  bool csv_units = true;
  double interval = 0;       // seconds between outputs (-l, dmon -d); 0: once
  int64_t count = -1;        // outputs before the end; -1: until a signal
  std::optional<std::string> trace_log;
  std::vector<SettingRequest> settings;
};

// Parses the command line. Returns kExitOk with *options filled, or the
// status to end with (help and usage errors have been printed).
int parse_command_line(int argc, char** argv, Options* options, bool* done);

}  // namespace qvnsmi

#endif  // QVNSMI_OPTIONS_H_
