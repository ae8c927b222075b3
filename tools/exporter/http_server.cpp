#include "http_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "prometheus_text.h"

namespace qvnexporter {
namespace {

// Connections answered at once, and accepted connections that may wait
// for a worker; past that the server stops accepting until one is free, so
// a flood of clients queues in the kernel, not in the exporter's memory.
constexpr size_t kWorkers = 8;
constexpr size_t kWaitingConnections = 64;
// A client that sends its request slower than this, or reads the answer
// slower, loses its connection.
constexpr time_t kTimeoutSeconds = 5;

// cpp-httplib's task queue with a bound: enqueue waits while the queue is
// full (the library's own pool queues without limit).
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t capacity) : capacity_(capacity) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> task) override {
    std::unique_lock<std::mutex> lock(mutex_);
    space_.wait(lock, [this] { return jobs_.size() < capacity_; });
    jobs_.push_back(std::move(task));
    ready_.notify_one();
  }

  // Runs what is queued, then ends the workers.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void work() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      space_.notify_one();
      task();
    }
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

constexpr char kPage[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>qvnsmi exporter</title></head>\n"
    "<body>\n"
    "<h1>qvnsmi exporter</h1>\n"
    "<p>Prometheus exporter for the GPUs of this host, version " QVNSMI_EXPORTER_VERSION
    ".</p>\n"
    "<p><a href=\"/metrics\">Metrics</a></p>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  ListenAddress address;
  address.host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  } else if (address.host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  if (address.host.empty()) address.host = "0.0.0.0";
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  address.port = std::atoi(port.c_str());
  if (address.port > 65535) return std::nullopt;
  return address;
}

MetricsServer::MetricsServer(Collector& collector) : collector_(collector) {
  server_.new_task_queue = [] { return new BoundedPool(kWorkers, kWaitingConnections); };
  // One request a connection: an idle keep-alive connection would hold a
  // worker, and a scrape every few seconds gains nothing from keeping it.
  server_.set_keep_alive_max_count(1);
  // An answer goes out as soon as it is written, not after the client's
  // acknowledgement of its first part.
  server_.set_tcp_nodelay(true);
  server_.set_read_timeout(kTimeoutSeconds);
  server_.set_write_timeout(kTimeoutSeconds);
  server_.set_payload_max_length(64 * 1024);
  // cpp-httplib also sets SO_REUSEPORT, with which a second exporter on
  // the same port would start and take half of the scrapes.
  server_.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_.Get("/metrics",
              [this](const httplib::Request&, httplib::Response& res) { answer_metrics(res); });
  server_.Get("/", [this](const httplib::Request&, httplib::Response& res) { answer_page(res); });
}

bool MetricsServer::bind(const ListenAddress& address, std::string* out_error) {
  if (server_.bind_to_port(address.host, address.port)) return true;
  *out_error = "cannot listen on " + address.host + " port " + std::to_string(address.port) + ": " +
               std::strerror(errno);
  return false;
}

bool MetricsServer::serve() {
  return server_.listen_after_bind();
}

void MetricsServer::stop() {
  server_.stop();
}

void MetricsServer::answer_metrics(httplib::Response& res) {
  res.set_content(collector_.scrape(), kContentType);
}

void MetricsServer::answer_page(httplib::Response& res) {
  res.set_content(kPage, "text/html; charset=utf-8");
}

}  // namespace qvnexporter
