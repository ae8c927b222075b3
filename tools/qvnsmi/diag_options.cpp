// The options of diag, the health checks: its own subcommand, with the
// level (-r), JSON, the sample's duration and the per-GPU deadline. The
// shared options (-i, -v, ...) may follow it: they fall through to the
// tool's.
#include "command_line.h"

namespace qvnsmi {
namespace {

class DiagOptions : public CommandOptions {
 public:
  explicit DiagOptions(CLI::App* app);
  int choose(Options* options) override;

 private:
  CLI::App* diag_ = nullptr;
  DiagRequest request_;
  CLI::Option* duration_option_ = nullptr;
};

DiagOptions::DiagOptions(CLI::App* app) {
  diag_ = app->add_subcommand(
      "diag",
      "Health checks of every GPU and of the machine: pass, warn, fail or skip, each with "
      "its reason and a next step; exit status 6 on a warning, 7 on a failure");
  diag_
      ->add_option("-r,--level", request_.level,
                   "1 (default): read once; 2: also sample every GPU for --duration seconds")
      ->type_name("1|2")
      ->check(CLI::IsMember({1, 2}).description(""));
  diag_->add_flag("--json", request_.json,
                  "One JSON document (its schema: qvnsmi-diag.schema.json)");
  duration_option_ = diag_
                         ->add_option("--duration", request_.duration,
                                      "Level 2: seconds of the sample (default 10)")
                         ->type_name("SEC")
                         ->check(seconds_validator());
  diag_
      ->add_option("--timeout", request_.timeout,
                   "Seconds each GPU's read may take before it fails the response check "
                   "(default 5)")
      ->type_name("SEC")
      ->check(seconds_validator());
  diag_->fallthrough();
}

int DiagOptions::choose(Options* options) {
  if (!diag_->parsed()) return kExitOk;
  if (*duration_option_ && request_.level != 2) return usage_error("--duration goes with -r 2");
  options->mode = Mode::kDiag;
  options->diag = request_;
  return kExitOk;
}

}  // namespace

std::unique_ptr<CommandOptions> add_diag_options(CLI::App* app, Options*) {
  return std::make_unique<DiagOptions>(app);
}

}  // namespace qvnsmi
