// qvnsim: runs a command on the virtual GPU.
//   qvnsim run [--scenario FILE] [--live] [--plain] [--user UID] [--grace SECONDS]
//              -- COMMAND [ARG...]
//   qvnsim scenario          prints the built-in scenario
//   qvnsim check FILE        checks a scenario file
//   qvnsim record [--samples N] [--interval MS] [--timeout MS] [--redact] [--root DIR] OUT
//                            records this machine's driver as a scenario
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "recorder.h"
#include "runner.h"
#include "sandbox.h"
#include "scenario.h"
#include "stand_in.h"

namespace {

// The runner's report of a driver model that died under its command.
std::string death_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

// Writes the scenario to a temporary file beside `path`, then renames it
// over `path`: a reader never sees half a scenario. Readable by the owner
// only, since a scenario tells much about the machine.
void write_scenario(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + temporary + ": " + strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const int err = errno;
  if (::close(fd) != 0 || done != text.size() || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + path + ": " +
                             strerror(done != text.size() ? err : errno));
  }
}

// Records the machine into `path`; a reader that is still blocked cannot be
// joined, so the process then ends at once once the file is written.
int record(const qvnsim::RecordOptions& options, const std::string& path) {
  qvnsim::Recording recording = qvnsim::record_machine(options);
  const std::string text = recording.scenario.dump();
  qvnsim::Scenario::parse(text);  // what is written passes `qvnsim check`
  write_scenario(path, text);
  for (const std::string& note : recording.notes) std::cerr << "qvnsim: " << note << "\n";
  std::cerr << "qvnsim: recorded " << recording.scenario.nodes().size() << " nodes, "
            << recording.scenario.pci.devices.size() << " PCI devices into " << path << "\n";
  if (recording.reader_stuck) {
    std::cerr << "qvnsim: a read is still blocked; it is abandoned\n";
    std::cerr.flush();
    _exit(0);
  }
  return 0;
}

}  // namespace

// What can come out of main is std::bad_alloc from building the option
// table: the runtime's message and abort are the right end for that.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): see above
  // A stand-in for a recorded process, started by `run` and never by a
  // user: its name may be anything, so it bypasses the option parser.
  if (argc == 5 && strcmp(argv[1], qvnsim::kStandInCommand) == 0) {
    qvnsim::be_stand_in(argv[3], atoi(argv[4]));
  }
  CLI::App app{
      "Runs commands on the virtual GPU: a machine with the maker's GPUs, played by a "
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

  qvnsim::RecordOptions record_options;
  std::string record_file;
  int64_t interval_ms = record_options.interval.count();
  int64_t timeout_ms = record_options.timeout.count();
  CLI::App* record_command =
      app.add_subcommand("record", "Record this machine's driver as a scenario (run as root)");
  record_command->add_option("out", record_file, "The scenario file to write")->required();
  record_command
      ->add_option("--samples", record_options.samples,
                   "Reads of each moving value (temperatures, power, fans, clocks; default 3)")
      ->check(CLI::Range(1, 100));
  record_command
      ->add_option("--interval", interval_ms, "Milliseconds between two samples (default 1000)")
      ->check(CLI::Range(0, 60000));
  record_command
      ->add_option("--timeout", timeout_ms, "Milliseconds that each read may take (default 2000)")
      ->check(CLI::Range(1, 600000));
  record_command->add_flag("--redact", record_options.redact,
                           "Replace serial numbers, chip ids, uuids and process names by "
                           "placeholders");
  record_command
      ->add_option("--root", record_options.root,
                   "Record from a copy of the machine's tree in DIR, laid out as the "
                   "real paths")
      ->check(CLI::ExistingDirectory);

  CLI11_PARSE(app, argc, argv);

  try {
    if (app.got_subcommand("scenario")) {
      std::cout << qvnsim::Scenario::default_json();
      return 0;
    }
    if (app.got_subcommand("record")) {
      while (!record_options.root.empty() && record_options.root.back() == '/') {
        record_options.root.pop_back();
      }
      record_options.interval = std::chrono::milliseconds(interval_ms);
      record_options.timeout = std::chrono::milliseconds(timeout_ms);
      return record(record_options, record_file);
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
    // The recorded processes stand in the sandbox before the driver model
    // that answers their pids.
    qvnsim::StandIns stand_ins(scenario);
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
