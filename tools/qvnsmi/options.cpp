/*
 * Turns argv into an Options in three stages: CLI11 fills locals and a few Options fields, then
 * options that contradict each other are refused, and last the lists are resolved and the mode,
 * interval and count are set. Number checks attached to an option run inside the parse and come
 * back as a ParseError; comma lists and thresholds are taken apart after it. Failures print one
 * line on standard error and return kExitUsage, possibly with Options half filled, so the caller
 * must not use it then. Settings are only collected here as kind and value, without a range check.
 */
#include "options.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <iterator>

#include <CLI/CLI.hpp>

#include "field_display.h"
#include "setting_table.h"

namespace qvnsmi {
namespace {

// A raw string, so its line breaks and spacing are part of the help text. The statuses are written
// out by hand: nothing ties them to the kExit constants, so change both together.
constexpr char kFooter[] = R"(Exit statuses:
  0  success (also when a loop ends on SIGINT or SIGTERM)
  1  a reading or a setting failed
  2  usage error
  3  no such GPU (-i names none, or no GPU was found)
  4  a setting was asked for by a user who is not root
  5  a setting's value lies outside the accepted range

Examples:
  qvnsmi                                   summary of every GPU and its processes
  qvnsmi -q -i 0000:03:00.0                full report of one GPU
  qvnsmi --query-gpu=index,temperature.gpu,power.draw --format=csv,noheader
  qvnsmi --json -l 5                       a JSON document every 5 seconds
  qvnsmi dmon -d 2 -c 10                   ten lines per GPU, two seconds apart
  qvnsmi -i 1 --set-power-cap 120          as root: power cap of GPU 1 to 120 W)";

// Cuts at each comma and trims blanks and tabs. Empty items are kept, so that callers can refuse
// them: "a,,b" gives three items and an empty text gives one.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The <= matters for a trailing comma: in "a," the second item starts at 2, the text's size, and
  // is pushed as an empty item before start becomes 3 and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    items.push_back(first == std::string::npos ? "" : item.substr(first, last - first + 1));
    start = end + 1;
  }
  return items;
}

int usage_error(const std::string& message) {
  fprintf(stderr, "qvnsmi: %s (see qvnsmi --help)\n", message.c_str());
  return kExitUsage;
}

// The whole text must be one decimal number: from_chars skips no blanks and takes no plus sign,
// and the ptr == end test refuses "12x". In that case *out already holds 12, so callers may use it
// only when the result is true.
bool parse_integer(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// An interval in seconds: above 0 and at most a day (no monitor waits
// longer, and a longer one would not fit the clock's arithmetic).
CLI::Validator seconds_validator() {
  // For CLI11 an empty string means the value is accepted, and any other string is the error text.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // The end tests refuse an empty text and trailing characters such as "5s". strtod also
        // reads "nan" and "inf": the first fails value > 0, the second the upper limit.
        if (end != text.c_str() && *end == '\0' && value > 0 && value <= 86400) return "";
        return "SEC is a number of seconds above 0, at most 86400 (a day), not '" + text + "'";
      },
      "");
}

// A number of outputs: a whole number above 0.
CLI::Validator count_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        int64_t value = 0;
        if (parse_integer(text, &value) && value > 0) return "";
        return "N is a whole number above 0, not '" + text + "'";
      },
      "");
}

int parse_fields(const std::string& list, Options* options) {
  // Fields keep the order typed, and a field named twice is printed twice.
  for (const std::string& name : split_list(list)) {
    const qvntools::FieldSpec* spec = find_field(name);
    if (!spec) {
      fprintf(stderr, "qvnsmi: unknown field '%s' in --query-gpu (see qvnsmi --help-query-gpu)\n",
              name.c_str());
      return kExitUsage;
    }
    options->query_fields.push_back(spec);
  }
  return kExitOk;
}

int parse_format(const std::string& format, Options* options) {
  bool csv = false;
  // The words may come in any order, but csv must be among them: "nounits,csv" passes with the
  // header kept, "noheader" alone is refused.
  for (const std::string& word : split_list(format)) {
    if (word == "csv") {
      csv = true;
    } else if (word == "noheader") {
      options->csv_header = false;
    } else if (word == "nounits") {
      options->csv_units = false;
    } else {
      return usage_error("unknown --format word '" + word + "'");
    }
  }
  return csv ? kExitOk : usage_error("--format must name csv");
}

// "Graphics clock: 50 to 1500 MHz, a multiple of 50"
std::string setting_help(const SettingSpec& spec) {
  return std::string(spec.help) + ": " + range_text(spec) +
         (spec.wait ? std::string(" (takes ") + spec.wait + ")" : "");
}

// The value's name in the help: its unit in capitals ("MHZ"), or N.
std::string value_name(const SettingSpec& spec) {
  // A setting without a unit has an empty string here, not a null pointer.
  std::string name = *spec.unit ? spec.unit : "N";
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return name;
}

int parse_threshold(const std::string& text, Options* options) {
  static const std::pair<const char*, SettingKind> kKinds[] = {{"min", SettingKind::kTempMin},
                                                               {"max", SettingKind::kTempMax},
                                                               {"crit", SettingKind::kTempCrit}};
  const size_t equals = text.find('=');
  int64_t value = 0;
  // For "min=45" the equals sign is at 3, so "45" is parsed and "min" looked up. "min=" fails in
  // parse_integer; an unknown name falls through the loop to the same usage error.
  if (equals != std::string::npos && parse_integer(text.substr(equals + 1), &value)) {
    const std::string which = text.substr(0, equals);
    for (const auto& [name, kind] : kKinds) {
      if (which == name) {
        options->settings.push_back({kind, value});
        return kExitOk;
      }
    }
  }
  return usage_error("--set-temp-threshold takes min=VALUE, max=VALUE or crit=VALUE, not '" + text +
                     "'");
}

}  // namespace

int parse_command_line(int argc, char** argv, Options* options, bool* done) {
  *done = false;
  CLI::App app{"qvnsmi shows the maker's GPUs and changes their settings, through lib_qvnsmi.",
               "qvnsmi"};
  app.footer(kFooter);
  app.get_formatter()->column_width(34);

  // CLI11 keeps references to these variables and writes them during app.parse, so they must
  // outlive that call.
  bool report = false, help_query = false, version = false;
  std::string query_gpu, format, ids, trace_log;
  double loop = 0;
  int64_t count = 0;
  app.add_flag("-q,--query", report, "Full report of each GPU: every field, grouped and labelled");
  auto* query_option = app.add_option("--query-gpu", query_gpu,
                                      "Print these fields (comma-separated), one CSV line per GPU")
                           ->type_name("FIELD[,FIELD...]");
  auto* format_option =
      app.add_option("--format", format, "Format of --query-gpu: csv[,noheader][,nounits]")
          ->type_name("FORMAT");
  app.add_flag("--help-query-gpu", help_query,
               "List the fields of --query-gpu with meaning and unit");
  app.add_flag("--json", options->json, "The summary, or with -q the full report, as JSON");
  // The validator refuses 0, so loop > 0 further down means that the option was given.
  auto* loop_option = app.add_option("-l,--loop", loop, "Repeat the output every SEC seconds")
                          ->type_name("SEC")
                          ->check(seconds_validator());
  app.add_option("--count", count, "With --loop: stop after N outputs")
      ->type_name("N")
      ->check(count_validator())
      ->needs(loop_option);
  app.add_option("-i,--id", ids, "Only these GPUs: indexes or PCI bus ids, comma-separated")
      ->type_name("ID[,ID...]");
  app.add_flag("--oob", options->out_of_band,
               "Out-of-band: read the GPUs from the PCI bus and BAR4, without the kernel driver");
  app.add_flag("-v,--verbose", options->verbose, "Show the library's messages on standard error");
  app.add_option("--trace-log", trace_log,
                 "Append the library's trace events to this absolute path (default: none)")
      ->type_name("PATH");
  app.add_flag("--version", version, "Print the tool's, the library's and the driver's versions");

  // Settings: each value in the option's unit, checked against the range
  // the GPU accepts before anything is written (the help shows it).
  constexpr SettingKind kOneValueSetters[] = {SettingKind::kGfxClock, SettingKind::kPowerCap,
                                              SettingKind::kVoltage, SettingKind::kFanPwm,
                                              SettingKind::kTempMode};
  constexpr size_t kOneValueCount = std::size(kOneValueSetters);
  // Both arrays run parallel to kOneValueSetters: index i is the same setting in all three.
  int64_t setter_values[kOneValueCount] = {};
  CLI::Option* setter_options[kOneValueCount] = {};
  for (size_t i = 0; i < kOneValueCount; ++i) {
    const SettingSpec& spec = spec_of(kOneValueSetters[i]);
    setter_options[i] = app.add_option(spec.option, setter_values[i], setting_help(spec))
                            ->type_name(value_name(spec))
                            ->group("Settings (root only)");
  }
  // A vector, so that several thresholds can be set by one command.
  std::vector<std::string> thresholds;
  // The help for all three thresholds is taken from the min row, so it holds only while their
  // ranges and waits agree. That row's wait must not be null, as it is joined without a test.
  const SettingSpec& any_threshold = spec_of(SettingKind::kTempMin);
  app.add_option("--set-temp-threshold", thresholds,
                 "Temperature threshold min, max or crit: " + range_text(any_threshold) +
                     " (takes " + any_threshold.wait + ")")
      ->type_name("min|max|crit=C")
      ->group("Settings (root only)");

  CLI::App* dmon = app.add_subcommand(
      "dmon",
      "Device monitor: one line per GPU per interval (power, temperatures, fan, clocks, "
      "utilisation, memory used), a header every 20 lines");
  // Starts at 1, so dmon repeats even without -d; an interval of 0 would mean a single output.
  double delay = 1;
  int64_t dmon_count = 0;
  dmon->add_option("-d,--delay", delay, "Seconds between lines (default 1)")
      ->type_name("SEC")
      ->check(seconds_validator());
  auto* dmon_count_option = dmon->add_option("-c,--count", dmon_count, "Stop after N intervals")
                                ->type_name("N")
                                ->check(count_validator());
  // Options that dmon does not know go to the main command, so "dmon -i 1" works. Its own --count
  // is found first and needs no --loop.
  dmon->fallthrough();

  // CallForHelp derives from ParseError, so it must be caught first, or asking for help would end
  // as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    fputs(app.help().c_str(), stdout);
    *done = true;
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    *done = true;
    return usage_error(error.what());
  }

  // Version and field list return before the rules between options, with *done still false so that
  // the caller goes on to print them.
  if (version) {
    options->mode = Mode::kVersion;
    return kExitOk;
  }
  if (help_query) {
    options->mode = Mode::kHelpQuery;
    return kExitOk;
  }
  *done = true;
  // From here *done is true, so each early return tells the caller to stop; only the end of the
  // function clears it.
  if (!ids.empty()) {
    options->gpu_ids = split_list(ids);
    for (const std::string& id : options->gpu_ids) {
      if (id.empty()) return usage_error("-i has an empty GPU id");
    }
  }
  if (!trace_log.empty()) {
    if (trace_log[0] != '/') return usage_error("--trace-log needs an absolute path");
    options->trace_log = trace_log;
  }
  // Settings are queued in the order of kOneValueSetters, not as typed, and the thresholds follow
  // in the order given. The option itself is tested because 0 may be a typed value.
  for (size_t i = 0; i < kOneValueCount; ++i) {
    if (*setter_options[i]) options->settings.push_back({kOneValueSetters[i], setter_values[i]});
  }
  for (const std::string& threshold : thresholds) {
    if (int rc = parse_threshold(threshold, options); rc != kExitOk) return rc;
  }

  // Asks whether the option was typed, not what its text holds.
  const bool query = !query_option->empty();
  if (*format_option && !query) return usage_error("--format goes with --query-gpu");
  if (query && report) return usage_error("-q and --query-gpu are two different outputs");
  if (query && options->json) return usage_error("--query-gpu prints CSV; --json goes without it");
  if (dmon->parsed() && (report || query || options->json || loop > 0))
    return usage_error(
        "dmon has an output of its own; -q, --query-gpu, --json and -l do not go with it");
  if (!options->settings.empty() &&
      (report || query || options->json || loop > 0 || dmon->parsed()))
    return usage_error("settings do not go with an output mode or a loop");
  if (!options->settings.empty() && options->out_of_band)
    return usage_error("settings go through the kernel driver, not out-of-band");

  // Names are looked up only after the conflicts are ruled out. Without --format the defaults
  // stay: CSV with header and units.
  if (query) {
    if (int rc = parse_fields(query_gpu, options); rc != kExitOk) return rc;
    if (*format_option) {
      if (int rc = parse_format(format, options); rc != kExitOk) return rc;
    }
    options->mode = Mode::kQuery;
  } else if (report) {
    options->mode = Mode::kReport;
  }
  // A count of -1 runs until a signal: "dmon -d 2 -c 10" gives interval 2 and count 10, while "-l
  // 5" alone gives 5 and -1 and leaves the mode chosen above.
  if (dmon->parsed()) {
    options->mode = Mode::kDmon;
    options->interval = delay;
    options->count = *dmon_count_option ? dmon_count : -1;
  } else if (loop > 0) {
    options->interval = loop;
    options->count = count > 0 ? count : -1;
  }
  *done = false;
  return kExitOk;
}

}  // namespace qvnsmi
