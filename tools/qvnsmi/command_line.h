// What the units of the command line share. Each command's unit adds its
// own options to the tool's app, or its own subcommand, and puts what was
// typed into Options; the rules between options are one table
// (option_rules.cpp); parse_command_line runs them all in order.
//
// A new command is a unit of its own: a CommandOptions that adds its
// subcommand (falling through to the shared options) and in choose() sets
// its Mode and values in Options; its maker declared here and listed in
// kUnits; and a row in the rules table for each rule it brings.
#ifndef QVNSMI_COMMAND_LINE_H_
#define QVNSMI_COMMAND_LINE_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace qvnsmi {

// One command's part of the command line, or the options that every
// command shares. Its maker adds the options to the app; the parse fills
// them; then, in the order of the units:
class CommandOptions {
 public:
  CommandOptions() = default;
  CommandOptions(const CommandOptions&) = delete;
  CommandOptions& operator=(const CommandOptions&) = delete;
  virtual ~CommandOptions() = default;
  // Before the rules: reads the values that stand on their own (a list of
  // ids, a path, a threshold) into options. kExitOk, or kExitUsage (printed).
  virtual int read(Options* options);
  // After the rules hold: when its command was typed, makes it the mode of
  // options, with its values. kExitOk, or kExitUsage (printed).
  virtual int choose(Options* options);
};

// A unit's maker: adds its options to app, binding what needs no reading
// straight to *options.
using AddCommandOptions = std::unique_ptr<CommandOptions> (*)(CLI::App* app, Options* options);
std::unique_ptr<CommandOptions> add_summary_query_options(CLI::App* app, Options* options);
std::unique_ptr<CommandOptions> add_shared_options(CLI::App* app, Options* options);
std::unique_ptr<CommandOptions> add_setting_options(CLI::App* app, Options* options);
std::unique_ptr<CommandOptions> add_dmon_options(CLI::App* app, Options* options);
std::unique_ptr<CommandOptions> add_diag_options(CLI::App* app, Options* options);
std::unique_ptr<CommandOptions> add_top_options(CLI::App* app, Options* options);

// The help group of the settings, by which the rules know them.
constexpr char kSettingsGroup[] = "Settings (root only)";

// What the user typed, as the rules between options ask about it.
class Typed {
 public:
  explicit Typed(const CLI::App& app) : app_(app) {}
  // Whether the option of this name ("--json", "-l") was typed.
  bool option(const std::string& name) const;
  // Whether any of these options was typed.
  bool any(std::initializer_list<const char*> names) const;
  // Whether this command ("dmon") was typed.
  bool command(const std::string& name) const;
  // Whether any command was typed.
  bool any_command() const { return !app_.get_subcommands().empty(); }
  // Whether an option of this help group was typed.
  bool group(const std::string& group) const;

 private:
  const CLI::App& app_;
};

// The first rule between options that what was typed breaks, printed as a
// usage error: kExitUsage; else kExitOk.
int check_option_rules(const Typed& typed);

// Prints "qvnsmi: MESSAGE (see qvnsmi --help)" on standard error; kExitUsage.
int usage_error(const std::string& message);

// An argument as a message quotes it: in single quotes, cut to a short
// prefix with its end marked when it is long.
std::string quoted_argument(const std::string& text);

// The items of a comma-separated list, blanks around each removed; an
// empty text is one empty item.
std::vector<std::string> split_list(const std::string& text);

// A whole decimal number, nothing around it.
bool parse_integer(const std::string& text, int64_t* out);

// SEC: a number of seconds above 0, at most a day.
CLI::Validator seconds_validator();
// N: a number of outputs, a whole number above 0.
CLI::Validator count_validator();

}  // namespace qvnsmi

#endif  // QVNSMI_COMMAND_LINE_H_
