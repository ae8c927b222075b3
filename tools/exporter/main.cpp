// qvnsmi-exporter: the GPUs of this host as Prometheus metrics, served over
// HTTP or written as a file for a node-level exporter's textfile collector.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "collector.h"
#include "exporter_options.h"
#include "gpu_reading.h"
#include "http_server.h"
#include "library_notices.h"
#include "qvnml.h"
#include "stop_signals.h"
#include "textfile.h"
#include "unread_gpus.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvnexporter::check_interval;
using qvnexporter::check_timeout;
using qvnexporter::Milliseconds;
using qvnexporter::parse_duration;
using qvnexporter::parse_timeout;

constexpr char kDefaultListenAddress[] = "127.0.0.1:9457";

struct Options {
  std::string listen_address = kDefaultListenAddress;
  std::string textfile_dir;
  std::string interval = "15s";
  bool processes = true;
  std::string timeout = "5s";
  bool pods = false;
  std::string procfs = "/proc";
  std::string trace_log;
};

// The exporter's own log lines, on standard error with the library's.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "qvnsmi-exporter: %s\n", line);
}

std::string check_listen_address(const std::string& text) {
  if (qvnexporter::parse_listen_address(text)) return "";
  return "a listen address is HOST:PORT, such as 127.0.0.1:9457, [::1]:9457 or :9457";
}

std::string check_absolute(const std::string& text) {
  return !text.empty() && text[0] == '/' ? "" : "the trace log needs an absolute path";
}

void add_options(CLI::App& app, Options& options) {
  CLI::Option* listen = app.add_option("--web.listen-address", options.listen_address,
                                       "Address on which to serve /metrics, HOST:PORT")
                            ->capture_default_str()
                            ->type_name("HOST:PORT")
                            ->check(check_listen_address);
  CLI::Option* textfile =
      app.add_option("--textfile", options.textfile_dir,
                     "Instead of serving, write DIR/qvngpu.prom every interval, atomically, for "
                     "a textfile collector")
          ->type_name("DIR")
          ->check(CLI::Validator(CLI::ExistingDirectory).description(""))
          ->excludes(listen);
  app.add_option("--interval", options.interval, "Interval of textfile mode (100ms to 24h)")
      ->capture_default_str()
      ->type_name("DURATION")
      ->check(check_interval)
      ->needs(textfile);
  // Two flags rather than one negatable flag, whose help would show its
  // default as "{false}".
  CLI::Option* collect =
      app.add_flag("--collect.processes", "Export the GPU memory of each process (the default)");
  CLI::Option* no_processes =
      app.add_flag_callback(
             "--no-collect.processes", [&options] { options.processes = false; },
             "Leave the GPU memory of each process out")
          ->excludes(collect);
  app.add_flag("--collect.pods", options.pods,
               "Label each process's series with its Kubernetes pod and container, from its "
               "cgroup, and export each container's GPU memory (off by default)")
      ->excludes(no_processes);
  app.add_option("--path.procfs", options.procfs,
                 "Where the processes' cgroup files are read, DIR/PID/cgroup (the host's /proc "
                 "mounted elsewhere)")
      ->capture_default_str()
      ->type_name("DIR")
      ->check(CLI::Validator(CLI::ExistingDirectory).description(""));
  app.add_option("--collect.timeout", options.timeout,
                 "How long a collection waits for each GPU; one that has not answered by then "
                 "is reported down (qvngpu_up 0) and its timeout counted (100ms to 1m)")
      ->capture_default_str()
      ->type_name("DURATION")
      ->check(check_timeout);
  app.add_option("--trace-log", options.trace_log,
                 "Append the library's trace events to PATH, an absolute path (default: none)")
      ->type_name("PATH")
      ->check(check_absolute);
  app.set_version_flag("--version", std::string("qvnsmi-exporter ") + QVNSMI_EXPORTER_VERSION +
                                        " (lib_qvnsmi " + qvnml_library_version() + ")");
}

// The library's trace log stays off unless asked for: a daemon must not
// grow /tmp/smi.log for ever.
bool set_trace_log(const std::string& path) {
  const qvnml_return_t status = qvnml_set_trace_log(path.empty() ? nullptr : path.c_str());
  if (status == QVNML_SUCCESS) {
    const std::string notice = qvntools::trace_log_notice(path);
    if (!notice.empty()) log_line("%s", notice.c_str());
    return true;
  }
  if (path.empty()) {
    log_line("cannot turn the library's trace log off: %s", qvnml_error_string(status));
    return true;
  }
  log_line("cannot write the trace log to %s: %s", path.c_str(), qvnml_error_string(status));
  return false;
}

const char* signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// Serves until a stop signal. False in *out_clean when the server could not
// be stopped whole (the program must then end with _exit).
int serve_http(qvnexporter::Collector& collector, const qvnexporter::ListenAddress& address,
               const sigset_t& stop_signals, bool* out_clean) {
  auto server = std::make_unique<qvnexporter::MetricsServer>(collector);
  std::string error;
  if (!server->start(address, &error)) {
    log_line("%s", error.c_str());
    return 1;
  }
  const bool ipv6 = address.host.find(':') != std::string::npos;
  log_line("serving http://%s%s%s:%d/metrics", ipv6 ? "[" : "", address.host.c_str(),
           ipv6 ? "]" : "", address.port);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  log_line("stopping on %s", signal_name(signal));
  *out_clean = server->stop();
  if (!*out_clean) static_cast<void>(server.release());  // still serving: never destroyed
  return 0;
}

int write_textfiles(qvnexporter::Collector& collector, const std::string& dir,
                    Milliseconds interval, const sigset_t& stop_signals) {
  log_line("writing %s/%s every %lld ms", dir.c_str(), qvnexporter::kTextfileName,
           static_cast<long long>(interval.count()));
  Clock::time_point next = Clock::now();
  int signal = 0;
  // Bounded: one count for the life of the exporter.
  uint64_t failed_writes = 0;
  do {
    std::string text = collector.scrape();
    const std::chrono::duration<double> now = std::chrono::system_clock::now().time_since_epoch();
    text += qvnexporter::textfile_metrics(now.count(), failed_writes);
    std::string error;
    if (!qvnexporter::write_atomically(dir, qvnexporter::kTextfileName, text, &error)) {
      ++failed_writes;
      log_line("%s; %s/%s keeps its earlier content (failed writes: %llu)", error.c_str(),
               dir.c_str(), qvnexporter::kTextfileName,
               static_cast<unsigned long long>(failed_writes));
    }
    // A fixed rhythm; a write that took longer than the interval is
    // followed by the next one at once.
    next = std::max(next + interval, Clock::now());
  } while (!qvntools::stop_signal_before(next, stop_signals, &signal));
  log_line("stopping on %s", signal_name(signal));
  return 0;
}

int run(const Options& options) {
  // A client that goes away mid-answer must not end the exporter.
  signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the mask and
  // the stop signals are taken only where they are waited for.
  const sigset_t stop_signals = qvntools::stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qvnml_set_console(STDERR_FILENO);
  if (!set_trace_log(options.trace_log)) return 1;
  qvnml_init();
  const std::vector<qvnml_device_t*> gpus = qvntools::all_gpus();
  log_line("version %s, lib_qvnsmi %s, %zu GPUs", QVNSMI_EXPORTER_VERSION, qvnml_library_version(),
           gpus.size());
  // GPUs beyond the library's limit: said at start and exported, never a
  // silent cut.
  const qvntools::GpuCount count = qvntools::count_gpus(gpus.size(), false);
  const std::string unread = qvntools::unread_notice(count, "not exported");
  if (!unread.empty()) log_line("%s", unread.c_str());
  qvnexporter::CollectorOptions collector_options;
  collector_options.unread_gpus = count.unread;
  collector_options.processes = options.processes;
  collector_options.timeout = parse_timeout(options.timeout);
  collector_options.pods = options.pods;
  collector_options.procfs = options.procfs;
  auto collector = std::make_unique<qvnexporter::Collector>(gpus, collector_options);

  bool clean = true;
  const int status =
      options.textfile_dir.empty()
          ? serve_http(*collector, *qvnexporter::parse_listen_address(options.listen_address),
                       stop_signals, &clean)
          : write_textfiles(*collector, options.textfile_dir, parse_duration(options.interval),
                            stop_signals);
  // A reader still inside the library must never meet qvnml_shutdown, nor
  // the static objects' destruction: the exporter then ends at once.
  collector->cancel();
  const size_t stuck = collector->stuck();
  if (stuck > 0 || !clean) {
    log_line("readers still waiting on the driver: %zu; ending without shutting the library down",
             stuck);
    _exit(status);
  }
  collector.reset();
  qvnml_shutdown();
  return status;
}

}  // namespace

// What can come out of main is std::bad_alloc or std::system_error from
// starting a thread: the runtime's message and abort are the right end.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): see above
  CLI::App app{
      "Exports the GPUs of this host as Prometheus metrics: over HTTP at /metrics, or "
      "as a file for a textfile collector",
      "qvnsmi-exporter"};
  Options options;
  add_options(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; a usage error with 2, as daemons do.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return run(options);
}
