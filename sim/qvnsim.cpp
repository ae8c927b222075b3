// qvnsim: runs a command on the virtual GPU.
//   qvnsim run [--scenario FILE] [--live] [--plain] [--user UID] -- COMMAND [ARG...]
//   qvnsim scenario          prints the built-in scenario
//   qvnsim check FILE        checks a scenario file
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "sandbox.h"
#include "scenario.h"

namespace {

// Runs the command in the sandbox and returns its exit status the way a
// shell reports it.
int run_command(const std::vector<std::string>& command, int user) {
  pid_t child = fork();
  if (child < 0) {
    perror("qvnsim: fork");
    return 125;
  }
  if (child == 0) {
    if (user >= 0 && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                      setresuid(user, user, user) != 0)) {
      perror("qvnsim: cannot switch user");
      _exit(125);
    }
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "qvnsim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  // The terminal's interrupt reaches the command itself; the sandbox stays
  // up until the command has ended.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 125;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// What can come out of main is std::bad_alloc from building the option
// table: the runtime's message and abort are the right end for that.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): see above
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
    return run_command(command, user);
  } catch (const std::exception& e) {
    std::cerr << "qvnsim: " << e.what() << "\n";
    return 125;
  }
}
