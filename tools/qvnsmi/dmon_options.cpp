// The options of dmon, the device monitor: its own subcommand, with the
// interval (-d) and the number of intervals (-c). The shared options (-i,
// --oob, ...) may follow it: they fall through to the tool's.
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
};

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
  dmon_->fallthrough();
}

int DmonOptions::choose(Options* options) {
  if (!dmon_->parsed()) return kExitOk;
  options->mode = Mode::kDmon;
  options->interval = delay_;
  options->count = *count_option_ ? count_ : -1;
  return kExitOk;
}

}  // namespace

std::unique_ptr<CommandOptions> add_dmon_options(CLI::App* app, Options*) {
  return std::make_unique<DmonOptions>(app);
}

}  // namespace qvnsmi
