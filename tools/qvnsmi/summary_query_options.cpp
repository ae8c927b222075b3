// The options of the summary and its relatives: the full report (-q), the
// CSV query (--query-gpu, --format) and its field list, JSON, and the loop
// that repeats any of them (-l, --count).
#include <cstdio>

#include "command_line.h"
#include "field_display.h"
#include "text_format.h"

namespace qvnsmi {
namespace {

// Takes part in the command line in two steps: the constructor binds the options to the members
// below, and choose turns what the parse left there into mode, fields, format and loop. CLI11
// keeps references to these members, so the object must stay alive and in place until parsing
// ends.
class SummaryQueryOptions : public CommandOptions {
 public:
  SummaryQueryOptions(CLI::App* app, Options* options);
  int choose(Options* options) override;

 private:
  int read_fields(Options* options) const;
  int read_format(Options* options) const;
  int read_app_fields(Options* options) const;

  bool report_ = false;
  // Raw text as typed; it is split and checked only once choose knows which command applies.
  std::string query_gpu_, query_apps_, format_;
  double loop_ = 0;
  // 0 stands for no --count; choose turns it into -1.
  int64_t count_ = 0;
  // Owned by the app. They tell whether an option was typed, which the text cannot: a bare
  // --query-gpu leaves it as empty as no option at all.
  CLI::Option* query_option_ = nullptr;
  CLI::Option* format_option_ = nullptr;
  CLI::Option* apps_option_ = nullptr;
  CLI::Option* loop_option_ = nullptr;
};

SummaryQueryOptions::SummaryQueryOptions(CLI::App* app, Options* options) {
  app->add_flag("-q,--query", report_,
                "Full report of each GPU: every field, grouped and labelled");
  // With expected(0, 1) a missing value passes the parser, so read_fields gives the error in the
  // tool's own words.
  query_option_ = app->add_option("--query-gpu", query_gpu_,
                                  "Print these fields (comma-separated), one CSV line per GPU")
                      ->type_name("FIELD[,FIELD...]")
                      ->expected(0, 1);
  apps_option_ =
      app->add_option("--query-compute-apps", query_apps_,
                      "Print these fields of each process (pid, process_name, name, gpu_index, "
                      "gpu_bus_id, gpu_uuid, used_memory, total_memory), one CSV line per "
                      "process per GPU")
          ->type_name("FIELD[,FIELD...]")
          ->expected(0, 1);
  format_option_ =
      app->add_option("--format", format_,
                      "Format of --query-gpu or --query-compute-apps: csv[,noheader][,nounits]")
          ->type_name("FORMAT");
  app->add_flag("--help-query-gpu", "List the fields of --query-gpu with meaning and unit");
  // Written straight into options by the parse; choose has no part in it.
  app->add_flag("--json", options->json, "The summary, or with -q the full report, as JSON");
  loop_option_ = app->add_option("-l,--loop", loop_, "Repeat the output every SEC seconds")
                     ->type_name("SEC")
                     ->check(seconds_validator());
  // needs() takes the option stored just above, so -l must be added first; --count without it is a
  // parse error.
  app->add_option("--count", count_, "With --loop: stop after N outputs")
      ->type_name("N")
      ->check(count_validator())
      ->needs(loop_option_);
}

int SummaryQueryOptions::read_fields(Options* options) const {
  const std::vector<std::string> names = split_list(query_gpu_);
  // Stops at the first bad name. Fields are kept in the order typed, and a name typed twice is
  // added twice.
  for (const std::string& name : names) {
    if (name.empty()) {
      return usage_error(names.size() == 1 ? "--query-gpu names no field"
                                           : "--query-gpu has an empty field name");
    }
    const qvntools::FieldSpec* spec = find_field(name);
    if (!spec) {
      fprintf(stderr, "qvnsmi: unknown field %s in --query-gpu (see qvnsmi --help-query-gpu)\n",
              quoted_argument(name).c_str());
      return kExitUsage;
    }
    options->query_fields.push_back(spec);
  }
  return kExitOk;
}

int SummaryQueryOptions::read_app_fields(Options* options) const {
  const std::vector<std::string> names = split_list(query_apps_);
  for (const std::string& name : names) {
    if (name.empty()) {
      return usage_error(names.size() == 1 ? "--query-compute-apps names no field"
                                           : "--query-compute-apps has an empty field name");
    }
    const AppField* spec = find_app_field(name);
    if (!spec)
      return usage_error("unknown field " + quoted_argument(name) + " in --query-compute-apps");
    options->app_fields.push_back(spec);
  }
  return kExitOk;
}

// The words may come in any order, but csv must be among them: "nounits,csv" passes and drops the
// units, while "noheader" alone is a usage error.
int SummaryQueryOptions::read_format(Options* options) const {
  bool csv = false;
  for (const std::string& word : split_list(format_)) {
    if (word == "csv") {
      csv = true;
    } else if (word == "noheader") {
      options->csv_header = false;
    } else if (word == "nounits") {
      options->csv_units = false;
    } else {
      return usage_error("unknown --format word " + quoted_argument(word));
    }
  }
  return csv ? kExitOk : usage_error("--format must name csv");
}

// The first match wins: --query-gpu, then --query-compute-apps, then -q; the texts of those passed
// over are not checked. With none of them the mode stays as it was.
int SummaryQueryOptions::choose(Options* options) {
  if (*query_option_) {
    if (int rc = read_fields(options); rc != kExitOk) return rc;
    if (*format_option_) {
      if (int rc = read_format(options); rc != kExitOk) return rc;
    }
    options->mode = Mode::kQuery;
  } else if (*apps_option_) {
    if (int rc = read_app_fields(options); rc != kExitOk) return rc;
    if (*format_option_) {
      if (int rc = read_format(options); rc != kExitOk) return rc;
    }
    options->mode = Mode::kComputeApps;
  } else if (report_) {
    options->mode = Mode::kReport;
  }
  if (*loop_option_) {
    options->interval = loop_;
    // repeat takes -1 as no bound: "-l 2" runs until a signal or a failed output, "-l 2 --count 3"
    // gives three outputs with two pauses.
    options->count = count_ > 0 ? count_ : -1;
  }
  return kExitOk;
}

}  // namespace

std::unique_ptr<CommandOptions> add_summary_query_options(CLI::App* app, Options* options) {
  return std::make_unique<SummaryQueryOptions>(app, options);
}

}  // namespace qvnsmi
