// The rules between options: which go together and which do not, one row
// each, checked in order once every option's own value has been read.
#include "command_line.h"

namespace qvnsmi {
namespace {

struct OptionRule {
  bool (*broken)(const Typed& typed);  // true when what was typed breaks the rule
  const char* text;                    // the usage error
};

// The options that choose an output of the summary's family, or repeat it.
bool summary_output(const Typed& typed) {
  return typed.any({"-q", "--query-gpu", "--query-compute-apps", "--json", "--loop"});
}

const OptionRule kOptionRules[] = {
    {[](const Typed& t) {
       return t.option("--format") && !t.any({"--query-gpu", "--query-compute-apps"});
     },
     "--format goes with --query-gpu or --query-compute-apps"},
    {[](const Typed& t) { return t.option("--query-compute-apps") && t.any({"-q", "--query-gpu", "--json"}); },
     "--query-compute-apps is an output of its own; -q, --query-gpu and --json do not go with it"},
    {[](const Typed& t) { return t.option("--query-gpu") && t.option("-q"); },
     "-q and --query-gpu are two different outputs"},
    {[](const Typed& t) { return t.option("--query-gpu") && t.option("--json"); },
     "--query-gpu prints CSV; --json goes without it"},
    {[](const Typed& t) { return t.command("dmon") && summary_output(t); },
     "dmon has an output of its own; -q, --query-gpu, --json and -l do not go with it"},
    {[](const Typed& t) {
       return t.group(kSettingsGroup) && (summary_output(t) || t.any_command());
     },
     "settings do not go with an output mode or a loop"},
    {[](const Typed& t) { return t.group(kSettingsGroup) && t.option("--oob"); },
     "settings go through the kernel driver, not out-of-band"},
};

}  // namespace

int check_option_rules(const Typed& typed) {
  for (const OptionRule& rule : kOptionRules) {
    if (rule.broken(typed)) return usage_error(rule.text);
  }
  return kExitOk;
}

}  // namespace qvnsmi
