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
    {[](const Typed& t) {
       return t.option("--query-compute-apps") && t.any({"-q", "--query-gpu", "--json"});
     },
     "--query-compute-apps is an output of its own; -q, --query-gpu and --json do not go with it"},
    {[](const Typed& t) { return t.option("--query-gpu") && t.option("-q"); },
     "-q and --query-gpu are two different outputs"},
    {[](const Typed& t) { return t.option("--query-gpu") && t.option("--json"); },
     "--query-gpu prints CSV; --json goes without it"},
    {[](const Typed& t) { return t.command("dmon") && summary_output(t); },
     "dmon has an output of its own; -q, --query-gpu, --json and -l do not go with it"},
    {[](const Typed& t) { return t.command("diag") && summary_output(t); },
     "diag has an output of its own; -q, --query-gpu, -l and a --json before it do not go "
     "with it"},
    {[](const Typed& t) { return t.command("diag") && t.option("--oob"); },
     "diag checks the GPUs through the kernel driver, not out-of-band"},
    {[](const Typed& t) { return t.command("top") && summary_output(t); },
     "top has a screen of its own; -q, --query-gpu, --json and -l do not go with it"},
    {[](const Typed& t) { return t.command("top") && t.option("--oob"); },
     "top reads through the kernel driver, not out-of-band"},
    {[](const Typed& t) {
       return t.group(kSettingsGroup) && (summary_output(t) || t.any_command());
     },
     "settings do not go with an output mode or a loop"},
    {[](const Typed& t) { return t.group(kSettingsGroup) && t.option("--oob"); },
     "settings go through the kernel driver, not out-of-band"},
    {[](const Typed& t) { return t.group(kSettingsGroup) && t.option("--timeout"); },
     "--timeout goes with the outputs; settings wait for the GPU"},
};

}  // namespace

int check_option_rules(const Typed& typed) {
  for (const OptionRule& rule : kOptionRules) {
    if (rule.broken(typed)) return usage_error(rule.text);
  }
  return kExitOk;
}

}  // namespace qvnsmi
