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
  CLI::Option* ids_option_ = nullptr;
  CLI::Option* trace_log_option_ = nullptr;
};

SharedOptions::SharedOptions(CLI::App* app, Options* options) {
  ids_option_ =
      app->add_option("-i,--id", ids_,
                      "Only these GPUs: indexes or PCI bus ids, comma-separated, each once")
          ->type_name("ID[,ID...]");
  app->add_flag("--oob", options->out_of_band,
                "Out-of-band: read the GPUs from the PCI bus and BAR4, without the kernel driver");
  app->add_option("--timeout", options->timeout,
                  "Seconds each GPU may take to answer a reading; one that does not is shown "
                  "as timed out (default 5)")
      ->type_name("SEC")
      ->check(seconds_validator());
  app->add_flag("-v,--verbose", options->verbose, "Show the library's messages on standard error");
  trace_log_option_ =
      app->add_option("--trace-log", trace_log_,
                      "Append the library's trace events to this absolute path (default: none)")
          ->type_name("PATH");
  app->add_flag("--version", "Print the tool's, the library's and the driver's versions");
}

// An -i that was typed names at least one GPU, each once: an empty
// variable in `-i "$GPU"` must never widen a command to every GPU.
int read_ids(const std::string& text, std::vector<std::string>* ids) {
  *ids = split_list(text);
  for (size_t i = 0; i < ids->size(); ++i) {
    const std::string& id = (*ids)[i];
    if (id.empty()) {
      return usage_error(ids->size() == 1 ? "-i names no GPU (its value is empty)"
                                          : "-i has an empty GPU id");
    }
    for (size_t j = 0; j < i; ++j) {
      if ((*ids)[j] == id) return usage_error("-i names " + quoted_argument(id) + " twice");
    }
  }
  return kExitOk;
}

int SharedOptions::read(Options* options) {
  if (*ids_option_) {
    if (int rc = read_ids(ids_, &options->gpu_ids); rc != kExitOk) return rc;
  }
  if (*trace_log_option_) {
    if (trace_log_.empty() || trace_log_[0] != '/')
      return usage_error("--trace-log needs an absolute path");
    options->trace_log = trace_log_;
  }
  return kExitOk;
}

}  // namespace

std::unique_ptr<CommandOptions> add_shared_options(CLI::App* app, Options* options) {
  return std::make_unique<SharedOptions>(app, options);
}

}  // namespace qvnsmi
