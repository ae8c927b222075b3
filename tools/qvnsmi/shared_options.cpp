// The options that every command shares: which GPUs (-i), how to reach
// them (--oob), how long each may take to answer (--timeout), the
// library's messages and trace log, and --version.
#include "command_line.h"

namespace qvnsmi {
namespace {

class SharedOptions : public CommandOptions {
 public:
  SharedOptions(CLI::App* app, Options* options);
  int read(Options* options) override;

 private:
  std::string ids_, trace_log_;
};

SharedOptions::SharedOptions(CLI::App* app, Options* options) {
  app->add_option("-i,--id", ids_, "Only these GPUs: indexes or PCI bus ids, comma-separated")
      ->type_name("ID[,ID...]");
  app->add_flag("--oob", options->out_of_band,
                "Out-of-band: read the GPUs from the PCI bus and BAR4, without the kernel driver");
  app->add_option("--timeout", options->timeout,
                  "Seconds each GPU may take to answer a reading; one that does not is shown "
                  "as timed out (default 5)")
      ->type_name("SEC")
      ->check(seconds_validator());
  app->add_flag("-v,--verbose", options->verbose, "Show the library's messages on standard error");
  app->add_option("--trace-log", trace_log_,
                  "Append the library's trace events to this absolute path (default: none)")
      ->type_name("PATH");
  app->add_flag("--version", "Print the tool's, the library's and the driver's versions");
}

// An empty -i or --trace-log is as if it were not given.
int SharedOptions::read(Options* options) {
  if (!ids_.empty()) {
    options->gpu_ids = split_list(ids_);
    for (const std::string& id : options->gpu_ids) {
      if (id.empty()) return usage_error("-i has an empty GPU id");
    }
  }
  if (!trace_log_.empty()) {
    if (trace_log_[0] != '/') return usage_error("--trace-log needs an absolute path");
    options->trace_log = trace_log_;
  }
  return kExitOk;
}

}  // namespace

std::unique_ptr<CommandOptions> add_shared_options(CLI::App* app, Options* options) {
  return std::make_unique<SharedOptions>(app, options);
}

}  // namespace qvnsmi
