/*
 * Turns argv into Options in fixed passes over a table of units. Each unit first adds its options
 * to the CLI11 app; after the parse come the options that stand alone, every unit's read, the
 * rules between options, and every unit's choose. The first pass that returns something other than
 * kExitOk ends the work with that status. The validators and text helpers here serve the units and
 * keep an argument quoted in an error short and printable.
 */
#include "command_line.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "standard_output.h"
#include "text_format.h"

namespace qvnsmi {
namespace {

constexpr char kDescription[] =
    "qvnsmi shows the maker's GPUs and changes their settings, through lib_qvnsmi.";

constexpr char kFooter[] = R"(Exit statuses:
  0  success (also when a loop ends on SIGINT or SIGTERM)
  1  a reading or a setting failed
  2  usage error
  3  no such GPU (-i names none, or no GPU was found)
  4  a setting was asked for by a user who is not root
  5  a setting's value lies outside the accepted range
  6  diag: the worst result of the checks is a warning
  7  diag: a check failed (a read that failed or did not answer in time too)

Examples:
  qvnsmi                                   summary of every GPU and its processes
  qvnsmi -q -i 0000:03:00.0                full report of one GPU
  qvnsmi --query-gpu=index,temperature.gpu,power.draw --format=csv,noheader
  qvnsmi --json -l 5                       a JSON document every 5 seconds
  qvnsmi --query-compute-apps=pid,process_name,gpu_bus_id,used_memory --format=csv
  qvnsmi dmon -d 2 -c 10                   ten lines per GPU, two seconds apart
  qvnsmi dmon -s pu -o T                   power, temperatures and utilisation, timed
  qvnsmi diag -r 2 --duration 30 --json    health checks, with a 30 s sample
  qvnsmi top -d 0.5                        live view, redrawn twice a second
  qvnsmi -i 1 --set-power-cap 120          as root: power cap of GPU 1 to 120 W)";

// The units of the command line, in the order of --help; each reads and
// chooses in this order too.
constexpr AddCommandOptions kUnits[] = {add_summary_query_options, add_shared_options,
                                        add_setting_options,       add_dmon_options,
                                        add_diag_options,          add_top_options};

// Options that stand alone: the first of this table that was typed is the
// mode, and the rest of the command line is not read.
constexpr struct {
  const char* option;
  Mode mode;
} kStandalone[] = {{"--version", Mode::kVersion}, {"--help-query-gpu", Mode::kHelpQuery}};

bool standalone(const Typed& typed, Options* options) {
  // Table order decides, not typing order: "--help-query-gpu --version" gives Mode::kVersion.
  for (const auto& [option, mode] : kStandalone) {
    if (typed.option(option)) {
      options->mode = mode;
      return true;
    }
  }
  return false;
}

}  // namespace

// The defaults of read and choose do nothing, so a unit overrides only the step it needs.
int CommandOptions::read(Options*) {
  return kExitOk;
}

int CommandOptions::choose(Options*) {
  return kExitOk;
}

bool Typed::option(const std::string& name) const {
  // The lookup gives null for a name that no unit added, so a misspelt name in a rule counts as
  // not typed instead of raising an error.
  const CLI::Option* option = app_.get_option_no_throw(name);
  return option && option->count() > 0;
}

bool Typed::any(std::initializer_list<const char*> names) const {
  for (const char* name : names) {
    if (option(name)) return true;
  }
  return false;
}

bool Typed::command(const std::string& name) const {
  // Called without a filter, get_subcommands lists the subcommands that the parse met, not all
  // that were added.
  for (const CLI::App* command : app_.get_subcommands()) {
    if (command->get_name() == name) return true;
  }
  return false;
}

bool Typed::group(const std::string& group) const {
  return !app_.get_options([&](const CLI::Option* option) {
                return option->get_group() == group && option->count() > 0;
              })
              .empty();
}

// The message quotes what was typed: printable, so that the error stays one
// line whatever bytes an argument holds.
int usage_error(const std::string& message) {
  fprintf(stderr, "qvnsmi: %s (see qvnsmi --help)\n", printable(message).c_str());
  return kExitUsage;
}

std::string quoted_argument(const std::string& text) {
  constexpr size_t kLongest = 40;
  return "'" + cut(printable(text), kLongest) + "'";
}

namespace {

// A message of the parser with each overlong word (an argument it quotes)
// cut to a short prefix; one that quoted_argument cut already stays whole.
std::string short_words(const std::string& message) {
  // Has to exceed the 40 of quoted_argument plus its two quotes, or a text already cut there would
  // be cut a second time.
  constexpr size_t kLongest = 44;
  std::string out, word;
  // Runs one step past the last character, so that the final word is flushed like the others but
  // gets no blank after it.
  for (size_t i = 0; i <= message.size(); ++i) {
    if (i == message.size() || message[i] == ' ') {
      out += cut(printable(word), kLongest) + (i == message.size() ? "" : " ");
      word.clear();
    } else {
      word += message[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // The test is <= so that a trailing comma still yields its empty item: for "a," the first pass
  // takes "a" and sets start to 2, which equals the size, and the second pass adds "". Without a
  // further comma, end is the size and start moves past it, which ends the loop.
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

bool parse_integer(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and takes no "+", but does take "-"; a number too large for int64_t
  // comes back as an error. "12x" fails on ptr != end after 12 was stored in *out, so the value
  // counts only when the result is true.
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// At most a day: no monitor waits longer, and a longer one would not fit
// the clock's arithmetic.
CLI::Validator seconds_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // An empty result tells CLI11 that the value is accepted; any other text is the error. The
        // end checks refuse "" and "5s", while NaN fails both comparisons and infinity fails the
        // upper bound.
        if (end != text.c_str() && *end == '\0' && value > 0 && value <= 86400) return "";
        return "SEC is a number of seconds above 0, at most 86400 (a day), not " +
               quoted_argument(text);
      },
      "");
}

CLI::Validator count_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        int64_t value = 0;
        // Zero, negative numbers, fractions such as "1.5" and values beyond int64_t all end in the
        // message below.
        if (parse_integer(text, &value) && value > 0) return "";
        return "N is a whole number above 0, not " + quoted_argument(text);
      },
      "");
}

int parse_command_line(int argc, char** argv, Options* options, bool* done) {
  *done = false;
  CLI::App app{kDescription, "qvnsmi"};
  app.footer(kFooter);
  app.get_formatter()->column_width(34);
  std::vector<std::unique_ptr<CommandOptions>> units;
  // The units live until the function returns, because the same objects that added the options are
  // asked again in read and choose after the parse.
  for (AddCommandOptions add : kUnits) units.push_back(add(&app, options));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *done = true;
    // CallForHelp derives from ParseError, so its handler has to stand first; otherwise a request
    // for help would end as a usage error.
    return write_output(app.help());
  } catch (const CLI::ParseError& error) {
    return usage_error(short_words(error.what()));
  }

  const Typed typed(app);
  // The parse is over by now, so an error it found wins even over --version; only the units'
  // passes and the rules are skipped.
  if (standalone(typed, options)) return kExitOk;
  for (const auto& unit : units) {
    if (int rc = unit->read(options); rc != kExitOk) return rc;
  }
  // Running after every read means that a malformed value is reported ahead of a clash between
  // options.
  if (int rc = check_option_rules(typed); rc != kExitOk) return rc;
  for (const auto& unit : units) {
    if (int rc = unit->choose(options); rc != kExitOk) return rc;
  }
  return kExitOk;
}

}  // namespace qvnsmi
