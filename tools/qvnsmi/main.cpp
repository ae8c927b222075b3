// qvnsmi: the summary, the full report, CSV and JSON of the maker's GPUs,
// the device monitor, the live view, the health checks, out-of-band
// readings and the settings, through the library's public interface.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "csv_output.h"
#include "deadline_reader.h"
#include "diag.h"
#include "dmon_lines.h"
#include "field_display.h"
#include "field_list.h"
#include "full_report.h"
#include "gpu_selection.h"
#include "gpu_settings.h"
#include "json_output.h"
#include "library_session.h"
#include "machine_reading.h"
#include "options.h"
#include "reason_texts.h"
#include "repeat.h"
#include "standard_output.h"
#include "summary_table.h"
#include "text_format.h"
#include "tool_version.h"
#include "top.h"

namespace qvnsmi {
namespace {

using qvntools::FieldSpec;

int emit(const std::string& text) {
  return write_output(text);
}

// The driver's version is read within the deadline like any reading: its
// debug dump can hang with the driver.
int print_version(const Options& options, const LibrarySession& session) {
  std::string driver = "[Not Supported]";
  const std::vector<qvnml_device_t*> gpus = qvntools::all_gpus();
  std::optional<qvntools::DeadlineWorker<qvntools::TextValue>> reader;
  if (!session.out_of_band() && !gpus.empty()) {
    qvnml_device_t* handle = gpus.front();
    reader.emplace([handle] { return qvntools::read_driver_version(handle); });
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options.timeout));
    const qvntools::TextValue version =
        reader->wait(reader->start(), deadline)
            .value_or(qvntools::TextValue{qvntools::Reason::kTimeout, ""});
    driver = version.reason == qvntools::Reason::kNone ? printable(version.text)
                                                       : reason_marker(version.reason);
  }
  const int status = emit(std::string("qvnsmi version: ") + kToolVersion + "\nlibrary version: " +
                          qvnml_library_version() + "\ndriver version: " + driver + "\n");
  if (reader && reader->busy()) end_without_shutdown(status);
  return status;
}

// What each output reads beyond the field values and identity texts.
qvntools::ReadOptions needs(bool processes, bool statistics, bool driver_version, bool details) {
  qvntools::ReadOptions needs;
  needs.processes = processes;
  needs.statistics = statistics;
  needs.driver_version = driver_version;
  needs.details = details;
  return needs;
}
// Only the nodes of the fields shown are read: the field values of number
// fields, the identity texts when one of them is shown, and the PCI device
// id when it is.
qvntools::ReadOptions reading_only(qvntools::ReadOptions needs,
                                   const std::vector<const FieldSpec*>& fields) {
  needs.identity = false;
  needs.device_id = false;
  std::vector<bool> wanted(QVNML_FI_COUNT, false);
  for (const FieldSpec* spec : fields) {
    if (spec->text == qvntools::TextSource::kNone && spec->field < QVNML_FI_COUNT &&
        !wanted[spec->field]) {
      wanted[spec->field] = true;
      needs.numbers.push_back(spec->field);
    }
    // The fan's percent is derived from its speed and its highest speed.
    if (spec->text == qvntools::TextSource::kFanPercent) {
      for (qvnml_field_t field : {QVNML_FI_FAN_SPEED, QVNML_FI_FAN_MAX}) {
        if (!wanted[field]) {
          wanted[field] = true;
          needs.numbers.push_back(field);
        }
      }
    }
    needs.identity |= spec->text == qvntools::TextSource::kSerial ||
                      spec->text == qvntools::TextSource::kUuid ||
                      spec->text == qvntools::TextSource::kVbios ||
                      spec->text == qvntools::TextSource::kFwVersion;
    needs.device_id |= spec->text == qvntools::TextSource::kPciDeviceId;
  }
  // No number field: none is read (the call is still made, for nothing).
  if (needs.numbers.empty()) needs.numbers.push_back(QVNML_FI_TEMP_INPUT);
  return needs;
}

qvntools::ReadOptions summary_needs() {
  // The table shows the fan's share of its highest speed beside the fields
  // of the summary's JSON.
  std::vector<const FieldSpec*> shown = summary_fields(false);
  shown.push_back(find_field("fan.speed.percent"));
  return reading_only(needs(true, false, true, false), shown);
}
const qvntools::ReadOptions kReportNeeds = needs(true, true, true, true);
const qvntools::ReadOptions kDmonNeeds = qvntools::values_and_identity();
// The compute apps: the processes beside the values and identity texts.
qvntools::ReadOptions apps_needs() {
  qvntools::ReadOptions needs = qvntools::values_and_identity();
  needs.processes = true;
  return needs;
}
const qvntools::ReadOptions kAppsNeeds = apps_needs();

// What a CSV query has to read.
qvntools::ReadOptions needs_of(const std::vector<const FieldSpec*>& fields) {
  qvntools::ReadOptions needs = reading_only({}, fields);
  needs.processes = false;
  needs.driver_version = false;
  for (const FieldSpec* spec : fields) {
    needs.statistics |= spec->text == qvntools::TextSource::kStatistic;
    needs.driver_version |= spec->text == qvntools::TextSource::kDriverVersion;
    needs.details |= spec->text == qvntools::TextSource::kPrimaryId ||
                     spec->text == qvntools::TextSource::kPrimaryCoreId ||
                     spec->text == qvntools::TextSource::kAsicType ||
                     spec->text == qvntools::TextSource::kMmbarType;
  }
  return needs;
}

// What the mode's output reads.
qvntools::ReadOptions needs_of(const Options& options) {
  switch (options.mode) {
    case Mode::kReport:
      return kReportNeeds;
    case Mode::kQuery:
      return needs_of(options.query_fields);
    case Mode::kComputeApps:
      return kAppsNeeds;
    case Mode::kDmon:
      return kDmonNeeds;
    default:
      return summary_needs();
  }
}

// One output of a mode, the nth of a loop (0 when there is none).
using Output = std::function<int(int64_t n)>;

Output summary_output(const Options& options, MachineReader& reader) {
  return [&](int64_t n) {
    const MachineReading machine = reader.read();
    if (options.json) {
      return emit(
          json_document(machine, summary_fields(machine.out_of_band), options.interval > 0));
    }
    return emit((n ? "\n" : "") + render_summary(machine));
  };
}

Output report_output(const Options& options, MachineReader& reader) {
  return [&](int64_t n) {
    const MachineReading machine = reader.read();
    if (options.json) return emit(json_document(machine, report_fields(), options.interval > 0));
    return emit((n ? "\n" : "") + render_report(machine));
  };
}

Output query_output(const Options& options, MachineReader& reader) {
  return [&](int64_t n) {
    const MachineReading machine = reader.read();
    std::string text;
    if (n == 0 && options.csv_header) text = csv_header(options.query_fields, options.csv_units);
    return emit(text + csv_lines(machine, options.query_fields, options.csv_units));
  };
}

Output apps_output(const Options& options, MachineReader& reader) {
  return [&](int64_t n) {
    const MachineReading machine = reader.read();
    std::string text;
    if (n == 0 && options.csv_header) text = app_header(options.app_fields, options.csv_units);
    return emit(text + app_lines(machine, options.app_fields, options.csv_units));
  };
}

// The header again after every kDmonHeaderEvery lines.
Output dmon_output(const Options& options, MachineReader& reader) {
  return [&, since_header = int64_t{0}](int64_t n) mutable {
    const MachineReading machine = reader.read();
    std::string text;
    if (n == 0 || since_header >= kDmonHeaderEvery) {
      text = dmon_header(options.dmon);
      since_header = 0;
    }
    since_header += static_cast<int64_t>(machine.gpus.size());
    return emit(text + dmon_lines(machine, options.dmon));
  };
}

Output output_of(const Options& options, MachineReader& reader) {
  switch (options.mode) {
    case Mode::kReport:
      return report_output(options, reader);
    case Mode::kQuery:
      return query_output(options, reader);
    case Mode::kComputeApps:
      return apps_output(options, reader);
    case Mode::kDmon:
      return dmon_output(options, reader);
    default:
      return summary_output(options, reader);
  }
}

// The outputs of the mode, once or in a loop; the status to end with.
int run_outputs(const Options& options, const LibrarySession& session,
                const std::vector<qvntools::GpuRef>& gpus) {
  MachineReader reader(session, gpus, needs_of(options),
                       std::chrono::duration<double>(options.timeout));
  const Output output = output_of(options, reader);
  const int status =
      options.interval <= 0 ? output(0) : repeat(options.interval, options.count, output);
  // A read still inside the library must not meet its shutdown.
  if (reader.stuck() > 0) end_without_shutdown(status);
  return status;
}

int run(const Options& options) {
  if (options.mode == Mode::kHelpQuery) return emit(render_field_list());
  // Root and the ranges before the library is touched: nothing is written
  // when one setting cannot be.
  if (options.mode == Mode::kSettings) {
    if (int rc = check_settings(options.settings); rc != kExitOk) return rc;
  }
  if (options.mode == Mode::kTop) {
    if (int rc = check_top_terminal(); rc != kExitOk) return rc;
  }
  LibrarySession session;
  if (int rc = session.open({options.verbose, options.out_of_band, options.trace_log});
      rc != kExitOk)
    return rc;
  if (options.mode == Mode::kVersion) return print_version(options, session);
  if (options.mode == Mode::kDiag) run_diag(options.diag, options.gpu_ids, session);

  std::vector<qvntools::GpuRef> gpus;
  if (int rc = select_gpus(session, options.gpu_ids, &gpus); rc != kExitOk) return rc;
  if (options.mode == Mode::kSettings) return apply_settings(options.settings, gpus);
  if (options.mode == Mode::kTop) return run_top(gpus, options.interval);
  return run_outputs(options, session, gpus);
}

}  // namespace
}  // namespace qvnsmi

int main(int argc, char** argv) {
  qvnsmi::hold_closed_output();
  qvnsmi::Options options;
  bool done = false;
  const int rc = qvnsmi::parse_command_line(argc, argv, &options, &done);
  if (done || rc != qvnsmi::kExitOk) return rc;
  return qvnsmi::run(options);
}
