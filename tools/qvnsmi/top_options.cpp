// The options of top, the live view: its own subcommand, with the interval
// (-d). The shared options (-i, ...) may follow it: they fall through to
// the tool's.
#include <cstdlib>

#include "command_line.h"

namespace qvnsmi {
namespace {

// The shortest interval: a screen redrawn faster than a person reads it
// only loads the GPUs.
constexpr double kShortestInterval = 0.1;

CLI::Validator top_interval_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0' && value >= kShortestInterval && value <= 86400)
          return "";
        return "SEC is a number of seconds from 0.1 to 86400 (a day), not '" + text + "'";
      },
      "");
}

class TopOptions : public CommandOptions {
 public:
  explicit TopOptions(CLI::App* app);
  int choose(Options* options) override;

 private:
  CLI::App* top_ = nullptr;
  double delay_ = 1;
};

TopOptions::TopOptions(CLI::App* app) {
  top_ = app->add_subcommand(
      "top",
      "Live view in the terminal: a row per GPU, history graphs and the processes, "
      "redrawn every interval; keys in its help line");
  top_->add_option("-d,--delay", delay_, "Seconds between readings (default 1, at least 0.1)")
      ->type_name("SEC")
      ->check(top_interval_validator());
  top_->fallthrough();
}

int TopOptions::choose(Options* options) {
  if (!top_->parsed()) return kExitOk;
  options->mode = Mode::kTop;
  options->interval = delay_;
  return kExitOk;
}

}  // namespace

std::unique_ptr<CommandOptions> add_top_options(CLI::App* app, Options*) {
  return std::make_unique<TopOptions>(app);
}

}  // namespace qvnsmi
