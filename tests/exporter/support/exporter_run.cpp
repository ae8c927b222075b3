/*
 * Composes the command lines of the sandbox runner, promtool and Prometheus, runs them as child
 * processes and talks to the servers over loopback HTTP. The Exporter and Prometheus constructors
 * poll until their start condition holds, and throw with the captured log when the child ends or
 * time runs out. Both classes keep their scratch directory as the first member, so it outlives the
 * child that writes into it.
 */
#include "exporter_run.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace qvnexptest {
namespace {

// The exception text at the end of the Exporter constructor spells out these 20 s, so the two must
// change together.
constexpr milliseconds kStartTimeout(20000);
constexpr milliseconds kStopTimeout(10000);

// PromQL contains characters such as '+', '&' and '=' that would change the meaning of a URL's
// query string.
std::string escape_query(const std::string& text) {
  return httplib::detail::encode_query_param(text);
}

}  // namespace

json default_scenario() {
  std::string text;
  // run() puts both output streams into text, so the exception also carries what the runner wrote
  // to stderr.
  if (run({QVNSIM_RUNNER, "scenario"}, &text) != 0) {
    throw std::runtime_error("qvnsim scenario failed: " + text);
  }
  return json::parse(text);
}

std::string save_scenario(const json& scenario, const ScratchDir& dir, const std::string& name) {
  std::string path = dir.file(name + ".json");
  write_file(path, scenario.dump(2));
  return path;
}

Exporter::Exporter(ExporterOptions options) : dir_("exporter") {
  // The order of the inserts is the order of nesting: the runner with its options, "--", the
  // optional shell check, setpriv, the wrapper, the exporter and last its own arguments.
  std::vector<std::string> argv = {QVNSIM_RUNNER, "run"};
  if (!options.scenario_file.empty())
    argv.insert(argv.end(), {"--scenario", options.scenario_file});
  if (options.live) argv.push_back("--live");
  if (options.plain) argv.push_back("--plain");
  if (options.user >= 0) argv.insert(argv.end(), {"--user", std::to_string(options.user)});
  argv.push_back("--");
  if (options.forbid_default_trace_log) {
    // The shell stays the parent of the exporter so that it can look for the file afterwards. The
    // final "sh" becomes $0, which leaves "$@" as exactly the command that follows. An exporter
    // that exits with 0 but leaves the file gives 99; without the file its own status passes
    // through.
    argv.insert(argv.end(), {"sh", "-c",
                             "\"$@\"; status=$?; if [ -e /tmp/smi.log ]; then "
                             "echo 'exporter-test: /tmp/smi.log written' >&2; exit 99; fi; "
                             "exit $status",
                             "sh"});
  }
  // The exporter dies with its sandbox, whatever happens to the test.
  argv.insert(argv.end(), {"setpriv", "--pdeathsig", "KILL", "--"});
  argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
  argv.push_back(QVNSMI_EXPORTER);
  if (options.serve) {
    // target() reads port_, so the port has to be chosen first.
    port_ = free_port();
    argv.insert(argv.end(), {"--web.listen-address", target()});
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  Child::Io io;
  io.out = dir_.file("out");
  io.err = dir_.file("err");
  child_ = std::make_unique<Child>(argv, io);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child_->running()) {
      throw std::runtime_error("the exporter ended at start: " + err());
    }
    // The process bears this name only after the last exec in the chain. Until then the search
    // gives -1 and the next round tries again; once found, the pid is kept.
    if (pid_ < 0) pid_ = find_descendant(child_->pid(), options.process_name);
    // Without serve there is no port to ask, so finding the process is enough.
    if (pid_ > 0 && (!options.serve || get("/").status == 200)) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
  throw std::runtime_error("the exporter did not start within 20 s: " + err());
}

Answer Exporter::get(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  Answer answer;
  if (auto res = client.Get(path.c_str())) {
    answer.status = res->status;
    answer.content_type = res->get_header_value("Content-Type");
    answer.body = res->body;
  }
  return answer;
}

// The EXPECT checks record a failure without ending the test, so a bad answer still has to return
// something: an empty Metrics.
Metrics Exporter::scrape() const {
  const Answer answer = get("/metrics");
  EXPECT_EQ(answer.status, 200);
  std::string error;
  std::optional<Metrics> metrics = parse_metrics(answer.body, &error);
  EXPECT_TRUE(metrics) << error << "\n" << answer.body;
  return metrics.value_or(Metrics{});
}

std::optional<int> Exporter::stop(int sig) {
  // The signal goes to the exporter itself, while the wait is for the outermost process, so the
  // status is the one that the runner hands on. An end by a signal has no exit status and gives
  // nothing.
  if (pid_ > 0) ::kill(pid_, sig);
  std::optional<int> status = child_->wait_for(kStopTimeout);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

std::string promtool_check_metrics(const std::string& text) {
  ScratchDir dir("promtool");
  write_file(dir.file("metrics"), text);
  std::string output;
  const int status =
      run({PROMTOOL, "check", "metrics"}, &output, milliseconds(30000), dir.file("metrics"));
  // An empty result means that the text passed, so a silent failure needs words: status 1 without
  // output becomes "promtool failed (1)".
  if (status != 0 && output.empty()) output = "promtool failed (" + std::to_string(status) + ")";
  return output;
}

Prometheus::Prometheus(const std::string& config,
                       const std::vector<std::pair<std::string, std::string>>& files)
    : dir_("prometheus") {
  // The configuration may refer to these files, so they are in place before the server starts.
  for (const auto& [name, text] : files) write_file(dir_.file(name), text);
  write_file(dir_.file("prometheus.yml"), config);
  port_ = free_port();
  Child::Io io;
  io.out = dir_.file("log");
  io.err = io.out;
  child_ = std::make_unique<Child>(
      std::vector<std::string>{PROMETHEUS, "--config.file=" + dir_.file("prometheus.yml"),
                               "--storage.tsdb.path=" + dir_.file("data"),
                               "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                               "--log.level=warn"},
      io);
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(60000);
  httplib::Client client("127.0.0.1", port_);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child_->running()) {
      throw std::runtime_error("prometheus ended at start: " + read_file(dir_.file("log")));
    }
    auto res = client.Get("/-/ready");
    if (res && res->status == 200) return;
    std::this_thread::sleep_for(milliseconds(100));
  }
  throw std::runtime_error("prometheus was not ready within 60 s: " + read_file(dir_.file("log")));
}

// SIGTERM lets the server shut down in order. If it outlasts the wait, the destructor of child_
// kills it, and only then is the directory removed.
Prometheus::~Prometheus() {
  child_->signal(SIGTERM);
  child_->wait_for(kStopTimeout);
}

json Prometheus::get_api(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  auto res = client.Get(("/api/v1/" + path).c_str());
  if (!res || res->status != 200) return nullptr;
  // With exceptions turned off, a body that is no JSON gives a discarded value, which ends as null
  // like the other failures. A query that matches nothing is different: it gives an empty array.
  json answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded() || answer.value("status", "") != "success") return nullptr;
  return answer["data"];
}

json Prometheus::query(const std::string& promql) const {
  json data = get_api("query?query=" + escape_query(promql));
  return data.is_null() ? data : data["result"];
}

json Prometheus::query_range(const std::string& promql, double start, double end,
                             double step) const {
  json data =
      get_api("query_range?query=" + escape_query(promql) + "&start=" + std::to_string(start) +
              "&end=" + std::to_string(end) + "&step=" + std::to_string(step));
  return data.is_null() ? data : data["result"];
}

json Prometheus::wait_for(const std::string& promql, const std::function<bool(const json&)>& done,
                          milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  json result;
  // The query runs at least once, even with a zero timeout, and done never sees null. After a
  // timeout the result may be null or unfinished, so the caller has to check it again.
  do {
    result = query(promql);
    if (!result.is_null() && done(result)) return result;
    std::this_thread::sleep_for(milliseconds(250));
  } while (std::chrono::steady_clock::now() < deadline);
  return result;
}

// Takes one element of the result array, not the array. Its "value" is a pair of time and text:
// [1700000000, "3.5"] gives 3.5. Elements of a range query hold "values" and do not fit here.
double sample_value(const json& result) {
  return std::stod(result["value"][1].get<std::string>());
}

// Range queries take Unix times, hence the system clock here and the steady clock for the
// deadlines.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace qvnexptest
