// The options of dmon, the device monitor: its own subcommand, with the
// interval (-d) and the number of intervals (-c). The shared options (-i,
// --oob, ...) may follow it: they fall through to the tool's.
#include <cstring>

#include "command_line.h"

namespace qvnsmi {
namespace {

class DmonOptions : public CommandOptions {
 public:
  explicit DmonOptions(CLI::App* app);
  int choose(Options* options) override;

 private:
  CLI::App* dmon_ = nullptr;
  double delay_ = 1;
  int64_t count_ = 0;
  CLI::Option* count_option_ = nullptr;
  std::string groups_, prefix_;
  CLI::Option* groups_option_ = nullptr;
  CLI::Option* prefix_option_ = nullptr;
};

// Letters each of which is one of allowed, each once.
bool letters_of(const std::string& text, const char* allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!strchr(allowed, text[i]) || text.find(text[i]) != i) return false;
  }
  return !text.empty();
}

DmonOptions::DmonOptions(CLI::App* app) {
  dmon_ = app->add_subcommand(
      "dmon",
      "Device monitor: one line per GPU per interval (power, temperatures, fan, clocks, "
      "utilisation, memory used), a header every 20 lines");
  dmon_->add_option("-d,--delay", delay_, "Seconds between lines (default 1)")
      ->type_name("SEC")
      ->check(seconds_validator());
  count_option_ = dmon_->add_option("-c,--count", count_, "Stop after N intervals")
                      ->type_name("N")
                      ->check(count_validator());
  groups_option_ = dmon_
                       ->add_option("-s,--select", groups_,
                                    "Groups of columns: p power and temperatures, f fan, c clocks, "
                                    "u utilisation, m memory, e PCIe errors (default pfcum)")
                       ->type_name("GROUPS");
  prefix_option_ =
      dmon_
          ->add_option("-o,--options", prefix_,
                       "Before each line: D the date (YYYYMMDD), T the time (HH:MM:SS)")
          ->type_name("D|T|DT");
  dmon_->fallthrough();
}

int DmonOptions::choose(Options* options) {
  if (!dmon_->parsed()) return kExitOk;
  options->mode = Mode::kDmon;
  options->interval = delay_;
  options->count = *count_option_ ? count_ : -1;
  if (*groups_option_) {
    if (!letters_of(groups_, kDmonGroups)) {
      return usage_error("dmon -s takes letters of pfcume, each once, not " +
                         quoted_argument(groups_));
    }
    // The columns keep their order, whatever the order of the letters.
    options->dmon.groups.clear();
    for (const char* group = kDmonGroups; *group; ++group) {
      if (groups_.find(*group) != std::string::npos) options->dmon.groups += *group;
    }
  }
  if (*prefix_option_) {
    if (!letters_of(prefix_, "DT")) {
      return usage_error("dmon -o takes D, T or DT, not " + quoted_argument(prefix_));
    }
    options->dmon.date = prefix_.find('D') != std::string::npos;
    options->dmon.time = prefix_.find('T') != std::string::npos;
  }
  return kExitOk;
}

}  // namespace

std::unique_ptr<CommandOptions> add_dmon_options(CLI::App* app, Options*) {
  return std::make_unique<DmonOptions>(app);
}

}  // namespace qvnsmi
