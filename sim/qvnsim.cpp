// qvnsim: runs a command on the virtual GPU.
//   qvnsim run [--scenario FILE] [--live] [--plain] [--user UID] [--grace SECONDS]
//              -- COMMAND [ARG...]
//   qvnsim scenario          prints the built-in scenario
//   qvnsim check FILE        checks a scenario file
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "runner.h"
#include "sandbox.h"
#include "scenario.h"

namespace {

// The runner's report of a driver model that died under its command.
std::string death_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs commands on the virtual GPU: a machine with the maker's GPUs, played by a "
               "driver model in a private mount namespace"};
  app.require_subcommand(1);

  std::string scenario_file;
  bool live = false;
  bool plain = false;
  int user = -1;
  std::vector<std::string> command;
  CLI::App* run = app.add_subcommand("run", "Run a command on the virtual GPU");
  run->add_option("-s,--scenario", scenario_file, "Scenario file (default: the built-in one)")
      ->check(CLI::ExistingFile);
  run->add_flag("--live", live, "Let temperatures, fans, clocks and power drift");
  run->add_flag("--plain", plain, "Serve plain files instead of the driver model (benchmarks)");
  run->add_option("-u,--user", user, "Run the command as this user ID");
  double grace = 5;
  run->add_option("--grace", grace,
                  "Seconds that the command has to end after a terminating signal before it is "
                  "killed (default 5)")
      ->check(CLI::Range(0.0, 3600.0));
  run->add_option("command", command, "The command and its arguments")->required();
  run->positionals_at_end();

  app.add_subcommand("scenario", "Print the built-in scenario");
  std::string check_file;
  CLI::App* check = app.add_subcommand("check", "Check a scenario file");
  check->add_option("file", check_file, "Scenario file")->required()->check(CLI::ExistingFile);

  CLI11_PARSE(app, argc, argv);

  try {
    if (app.got_subcommand("scenario")) {
      std::cout << qvnsim::Scenario::default_json();
      return 0;
    }
    if (app.got_subcommand("check")) {
      qvnsim::Scenario::load(check_file);
      std::cout << check_file << ": ok\n";
      return 0;
    }
    // The namespace comes first: no thread may run yet.
    qvnsim::enter_private_namespace();
    qvnsim::Scenario scenario = scenario_file.empty() ? qvnsim::Scenario::default_machine()
                                                      : qvnsim::Scenario::load(scenario_file);
    if (user >= 0 && qvnsim::in_user_namespace()) {
      throw std::runtime_error("--user needs root: a user namespace maps only one user");
    }
    qvnsim::Sandbox sandbox(scenario, {live, plain});
    fflush(stdout);
    qvnsim::RunOptions options;
    options.user = user;
    options.grace = std::chrono::milliseconds(static_cast<int64_t>(grace * 1000));
    options.server = sandbox.server_pid();
    qvnsim::RunOutcome outcome = qvnsim::run_command(command, options);
    if (outcome.server_ended) {
      sandbox.forget_server();
      std::cerr << "qvnsim: the driver model ended while the command ran ("
                << death_of(outcome.server_status) << "); the command was ended\n";
      return 125;
    }
    return outcome.status;
  } catch (const std::exception& e) {
    std::cerr << "qvnsim: " << e.what() << "\n";
    return 125;
  }
}
