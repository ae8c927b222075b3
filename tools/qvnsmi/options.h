// What the command line asks for, and the parse that fills it in.
#ifndef QVNSMI_OPTIONS_H_
#define QVNSMI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "csv_output.h"
#include "dmon_lines.h"
#include "exit_status.h"
#include "gpu_fields.h"
#include "setting_table.h"

namespace qvnsmi {

// What the tool does: one output (or a loop of it), the settings, or a text
// that needs no GPU.
enum class Mode {
  kSummary,
  kReport,
  kQuery,
  kComputeApps,
  kDmon,
  kTop,
  kDiag,
  kSettings,
  kHelpQuery,
  kVersion
};

// What diag is asked for: its level, its output, its sample and deadline.
struct DiagRequest {
  int level = 1;  // 1: one reading; 2: also a sample over time
  bool json = false;
  double duration = 10;  // level 2: seconds of the sample
  double timeout = 5;    // seconds each GPU's read may take
};

// What the command line asks for, by the command it belongs to.
struct Options {
  Mode mode = Mode::kSummary;
  // Shared by every command.
  std::vector<std::string> gpu_ids;  // -i: indexes or bus ids, as typed
  bool out_of_band = false;
  bool verbose = false;
  std::optional<std::string> trace_log;
  double timeout = 5;  // seconds each GPU's reading may take (--timeout)
  // The summary and its relatives.
  bool json = false;
  std::vector<const qvntools::FieldSpec*> query_fields;
  std::vector<const AppField*> app_fields;  // --query-compute-apps
  bool csv_header = true;
  bool csv_units = true;
  // An output that repeats (-l, dmon), or top's readings.
  double interval = 0;  // seconds between outputs; 0: once
  int64_t count = -1;   // outputs before the end; -1: until a signal
  DmonLayout dmon;      // dmon -s, -o
  // The settings.
  std::vector<SettingRequest> settings;
  // The health checks.
  DiagRequest diag;
};

// Parses the command line. Returns kExitOk with *options filled, or the
// status to end with (help and usage errors have been printed); *done when
// the help was printed and nothing is left to do.
int parse_command_line(int argc, char** argv, Options* options, bool* done);

}  // namespace qvnsmi

#endif  // QVNSMI_OPTIONS_H_
