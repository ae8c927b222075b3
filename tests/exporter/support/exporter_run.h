// The installed qvnsmi-exporter run as an operator runs it, each run inside
// its own virtual GPU sandbox (`qvnsim run`), and the parts around it: a
// scenario per sandbox, a real Prometheus server, promtool.
#ifndef QVN_TESTS_EXPORTER_EXPORTER_RUN_H_
#define QVN_TESTS_EXPORTER_EXPORTER_RUN_H_

#include <csignal>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "metrics.h"
#include "process.h"

namespace qvnexptest {

using nlohmann::json;

// The built-in machine, as `qvnsim scenario` prints it.
json default_scenario();
// Writes a scenario into dir and returns the file's path.
std::string save_scenario(const json& scenario, const ScratchDir& dir, const std::string& name);

struct ExporterOptions {
  std::string scenario_file;  // empty: the built-in machine
  bool live = false;          // drifting values
  bool plain = false;         // plain files instead of the driver model
  int user = -1;              // run the exporter as this user
  std::vector<std::string> args;
  bool serve = true;  // adds --web.listen-address on a free loopback port and waits for it
  // Fails the run (exit status 99) when the exporter leaves the default
  // trace log /tmp/smi.log in its sandbox.
  bool forbid_default_trace_log = false;
  // A program that runs the exporter (valgrind), and the name the process
  // then has.
  std::vector<std::string> wrapper;
  std::string process_name = "qvnsmi-exporter";

  ExporterOptions& scenario(std::string file) {
    scenario_file = std::move(file);
    return *this;
  }
  ExporterOptions& drifting() {
    live = true;
    return *this;
  }
  ExporterOptions& on_plain_files() {
    plain = true;
    return *this;
  }
  ExporterOptions& as_user(int uid) {
    user = uid;
    return *this;
  }
  ExporterOptions& with_args(std::vector<std::string> more) {
    args = std::move(more);
    return *this;
  }
  ExporterOptions& not_serving() {
    serve = false;
    return *this;
  }
  ExporterOptions& wrapped(std::vector<std::string> program, std::string name) {
    wrapper = std::move(program);
    process_name = std::move(name);
    return *this;
  }
  ExporterOptions& forbidding_default_trace_log() {
    forbid_default_trace_log = true;
    return *this;
  }
};

struct Answer {
  int status = 0;  // 0: no answer
  std::string content_type;
  std::string body;
};

class Exporter {
 public:
  explicit Exporter(ExporterOptions options);

  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // The exporter's own process, inside the sandbox.
  pid_t pid() const { return pid_; }

  Answer get(const std::string& path) const;
  // GET /metrics, parsed; fails the test when the answer is no valid
  // exposition.
  Metrics scrape() const;
  // Ends the exporter with a signal; its exit status, or nothing when it
  // did not end within 10 s (it is killed then).
  std::optional<int> stop(int sig = SIGTERM);

  std::string out() const { return read_file(dir_.file("out")); }
  std::string err() const { return read_file(dir_.file("err")); }

 private:
  ScratchDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  pid_t pid_ = -1;
};

// `promtool check metrics` on a text: its output, empty when the text passes.
std::string promtool_check_metrics(const std::string& text);

// A Prometheus server on 127.0.0.1 with its own data directory, stopped and
// removed with the object.
class Prometheus {
 public:
  // `config` is the configuration file's text; other files go beside it.
  explicit Prometheus(const std::string& config,
                      const std::vector<std::pair<std::string, std::string>>& files = {});
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;
  ~Prometheus();

  // The file's path in the configuration's directory.
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The result of an instant query (data.result), or null on failure.
  json query(const std::string& promql) const;
  json query_range(const std::string& promql, double start, double end, double step) const;
  // Repeats the query until `done` holds for its result, at most `timeout`;
  // the last result.
  json wait_for(const std::string& promql, const std::function<bool(const json&)>& done,
                milliseconds timeout) const;
  json get_api(const std::string& path) const;  // data of any /api/v1 path

 private:
  ScratchDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// The value of a result's sample (instant vector), as a number.
double sample_value(const json& result);
// Seconds since the epoch.
double now_seconds();

}  // namespace qvnexptest

#endif  // QVN_TESTS_EXPORTER_EXPORTER_RUN_H_
