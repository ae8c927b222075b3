// The options of the settings: one --set-... for each value the GPU takes,
// each in its own unit, and --set-temp-threshold for the three thresholds.
// The help shows each range from the setting table.
#include <cctype>
#include <iterator>
#include <utility>

#include "command_line.h"
#include "setting_table.h"

namespace qvnsmi {
namespace {

// The settings of one value, in the order they are applied.
constexpr SettingKind kOneValueSetters[] = {SettingKind::kGfxClock, SettingKind::kPowerCap,
                                            SettingKind::kVoltage, SettingKind::kFanPwm,
                                            SettingKind::kTempMode};
constexpr size_t kOneValueCount = std::size(kOneValueSetters);

// "Graphics clock: 50 to 1500 MHz, a multiple of 50"
std::string setting_help(const SettingSpec& spec) {
  return std::string(spec.help) + ": " + range_text(spec) +
         (spec.wait ? std::string(" (takes ") + spec.wait + ")" : "");
}

// The value's name in the help: its unit in capitals ("MHZ"), or N.
std::string value_name(const SettingSpec& spec) {
  std::string name = *spec.unit ? spec.unit : "N";
  for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return name;
}

class SettingOptions : public CommandOptions {
 public:
  explicit SettingOptions(CLI::App* app);
  int read(Options* options) override;
  int choose(Options* options) override;

 private:
  int read_threshold(const std::string& text, Options* options) const;

  std::string values_[kOneValueCount];
  CLI::Option* value_options_[kOneValueCount] = {};
  std::vector<std::string> thresholds_;
};

// Each value in the option's unit, checked against the range the GPU
// accepts before anything is written (the help shows it).
SettingOptions::SettingOptions(CLI::App* app) {
  for (size_t i = 0; i < kOneValueCount; ++i) {
    const SettingSpec& spec = spec_of(kOneValueSetters[i]);
    value_options_[i] = app->add_option(spec.option, values_[i], setting_help(spec))
                            ->type_name(value_name(spec))
                            ->group(kSettingsGroup);
  }
  const SettingSpec& any_threshold = spec_of(SettingKind::kTempMin);
  app->add_option("--set-temp-threshold", thresholds_,
                  "Temperature threshold min, max or crit: " + range_text(any_threshold) +
                      " (takes " + any_threshold.wait + ")")
      ->type_name("min|max|crit=C")
      ->group(kSettingsGroup);
}

int SettingOptions::read_threshold(const std::string& text, Options* options) const {
  static const std::pair<const char*, SettingKind> kKinds[] = {{"min", SettingKind::kTempMin},
                                                               {"max", SettingKind::kTempMax},
                                                               {"crit", SettingKind::kTempCrit}};
  const size_t equals = text.find('=');
  int64_t value = 0;
  if (equals != std::string::npos && parse_integer(text.substr(equals + 1), &value)) {
    const std::string which = text.substr(0, equals);
    for (const auto& [name, kind] : kKinds) {
      if (which == name) {
        options->settings.push_back({kind, value});
        return kExitOk;
      }
    }
  }
  return usage_error("--set-temp-threshold takes min=VALUE, max=VALUE or crit=VALUE, not " +
                     quoted_argument(text));
}

// The one-value settings in the order of kOneValueSetters, then the
// thresholds in the order typed.
int SettingOptions::read(Options* options) {
  for (size_t i = 0; i < kOneValueCount; ++i) {
    if (!*value_options_[i]) continue;
    // Plain decimal as documented: "0x7a" or " 120" is a typing mistake,
    // not a value to guess at.
    int64_t value = 0;
    if (!parse_integer(values_[i], &value)) {
      return usage_error(std::string(spec_of(kOneValueSetters[i]).option) +
                         " takes a whole number in decimal, not " + quoted_argument(values_[i]));
    }
    options->settings.push_back({kOneValueSetters[i], value});
  }
  for (const std::string& threshold : thresholds_) {
    if (int rc = read_threshold(threshold, options); rc != kExitOk) return rc;
  }
  return kExitOk;
}

int SettingOptions::choose(Options* options) {
  if (!options->settings.empty()) options->mode = Mode::kSettings;
  return kExitOk;
}

}  // namespace

std::unique_ptr<CommandOptions> add_setting_options(CLI::App* app, Options*) {
  return std::make_unique<SettingOptions>(app);
}

}  // namespace qvnsmi
