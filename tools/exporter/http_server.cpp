#include "http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "prometheus_text.h"

namespace qvnexporter {
namespace {

using Clock = std::chrono::steady_clock;

// Connections open at once; past that new ones are refused, and the open
// ones (each a few KiB, no thread) are served on.
constexpr unsigned kConnections = 256;
constexpr size_t kConnectionMemory = 32 * 1024;  // a request's headers and buffers
// A new connection sends its request line within kFirstRequest. A request
// is answered within kRequest of its first line, plus the collection's
// timeout when it is a scrape. A connection kept alive after an answer may
// stay idle for kKeepAlive, beyond Prometheus's default interval of 15 s.
constexpr auto kFirstRequest = std::chrono::seconds(10);
constexpr auto kRequest = std::chrono::seconds(10);
constexpr auto kKeepAlive = std::chrono::seconds(30);
// libmicrohttpd's own timeout, for a connection on which nothing moves.
constexpr unsigned kInactivitySeconds = 30;
constexpr auto kWatchTick = std::chrono::milliseconds(200);
// How long stopping waits for the answered scrapes to leave the server.
constexpr auto kReleaseWait = std::chrono::seconds(1);
// How long the server still answers once stopping, every scrape and
// /health with 503, before it closes its port: a probe or a balancer that
// asks in that time learns that the exporter is going, instead of meeting a
// refused connection. Short, so that a stop stays prompt.
constexpr auto kStopDrain = std::chrono::milliseconds(250);

constexpr char kPage[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>qvnsmi exporter</title></head>\n"
    "<body>\n"
    "<h1>qvnsmi exporter</h1>\n"
    "<p>Prometheus exporter for the GPUs of this host, version " QVNSMI_EXPORTER_VERSION
    ".</p>\n"
    "<p><a href=\"/metrics\">Metrics</a></p>\n"
    "<p><a href=\"/health\">Health</a></p>\n"
    "</body>\n"
    "</html>\n";
constexpr char kTextType[] = "text/plain; charset=utf-8";

// The families of the server's own metrics, added to every scrape.
struct ServerFamily {
  const char* name;
  const char* help;
  qvntools::MetricType type;
};
constexpr ServerFamily kConnectionsOpen = {"qvngpu_exporter_http_connections",
                                           "HTTP connections open now, idle ones included.",
                                           qvntools::MetricType::kGauge};
constexpr ServerFamily kConnectionsCut = {"qvngpu_exporter_http_deadline_exceeded_total",
                                          "HTTP connections closed because their request was not "
                                          "received or answered within its deadline.",
                                          qvntools::MetricType::kCounter};

// Every open connection and the deadline of what it must do next; a
// thread of its own shuts down the socket of one that is late, and
// libmicrohttpd then closes it. A slow client thus keeps its connection no
// longer than the deadline, however it trickles its bytes.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(Clock::duration collection) : request_(kRequest + collection) {
    thread_ = std::thread([this] { watch(); });
  }
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  ~ConnectionWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void opened(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[connection] = {info->connect_fd, Clock::now() + kFirstRequest, true, false};
  }
  // Before libmicrohttpd closes the socket: the watch never touches a
  // descriptor that may have been reused.
  void closed(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(connection);
  }
  void request_began(MHD_Connection* connection) { set(connection, request_, true); }
  void request_ended(MHD_Connection* connection) { set(connection, kKeepAlive, false); }

  void add_metrics(Exposition* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out->add(kConnectionsOpen.name, kConnectionsOpen.help, kConnectionsOpen.type, {},
             static_cast<double>(entries_.size()));
    out->add(kConnectionsCut.name, kConnectionsCut.help, kConnectionsCut.type, {},
             static_cast<double>(cut_));
  }

 private:
  struct Entry {
    int fd = -1;
    Clock::time_point deadline;
    bool owes_request = false;  // false while idle between kept-alive requests
    bool shut = false;
  };

  void set(MHD_Connection* connection, Clock::duration limit, bool owes_request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = entries_.find(connection);
    if (entry == entries_.end()) return;
    entry->second.deadline = Clock::now() + limit;
    entry->second.owes_request = owes_request;
  }

  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kWatchTick, [this] { return stopping_; })) {
      const Clock::time_point now = Clock::now();
      for (auto& [connection, entry] : entries_) {
        if (entry.shut || now < entry.deadline) continue;
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.shut = true;
        // An idle kept-alive connection that ends is no fault.
        if (entry.owes_request) ++cut_;
      }
    }
  }

  const Clock::duration request_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<MHD_Connection*, Entry> entries_;  // bounded by kConnections
  uint64_t cut_ = 0;
  std::thread thread_;
};

// A scrape waiting for its collection, its connection suspended meanwhile.
struct Scrape {
  explicit Scrape(MHD_Connection* of) : connection(of) {}
  MHD_Connection* const connection;
  unsigned status = 0;  // set when answered
  std::string body;
  bool suspended = false;
};

// The scrapes, answered by collections on a thread of their own: each
// collection answers every scrape that is waiting when it ends, those that
// came while it ran included, so that a stream of scrapes never stacks up
// behind a GPU that hangs and no scrape waits longer than one collection.
class ScrapeQueue {
 public:
  ScrapeQueue(Collector& collector, std::function<void(Exposition*)> server_metrics)
      : collector_(collector), server_metrics_(std::move(server_metrics)) {
    thread_ = std::thread([this] { run(); });
  }
  ScrapeQueue(const ScrapeQueue&) = delete;
  ScrapeQueue& operator=(const ScrapeQueue&) = delete;
  ~ScrapeQueue() { stop(); }

  // Suspends the scrape's connection until its collection answers it;
  // false when the server is stopping (the caller answers it at once).
  bool add(Scrape* scrape) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    MHD_suspend_connection(scrape->connection);
    scrape->suspended = true;
    ++suspended_;
    pending_.push_back(scrape);
    ready_.notify_one();
    return true;
  }

  // The scrape's connection has been taken back by the server (seen again
  // after its answer, or ended).
  void released(Scrape* scrape) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scrape->suspended) return;
    scrape->suspended = false;
    if (--suspended_ == 0) idle_.notify_all();
  }

  bool stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // Ends the collection under way, answers every waiting scrape, and waits
  // (bounded) until the server has taken back each of their connections.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && !thread_.joinable()) return;
      stopping_ = true;
    }
    collector_.cancel();
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait_for(lock, kReleaseWait, [this] { return suspended_ == 0; });
  }

  // No connection is left suspended (libmicrohttpd may then stop).
  bool quiet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return suspended_ == 0;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) break;
      lock.unlock();
      std::string text = collector_.scrape();
      Exposition server;
      server_metrics_(&server);
      text += server.text();
      lock.lock();
      std::vector<Scrape*> batch = std::exchange(pending_, {});
      lock.unlock();
      answer(batch, 200, text);
      lock.lock();
    }
    std::vector<Scrape*> batch = std::exchange(pending_, {});
    lock.unlock();
    answer(batch, 503, "the exporter is stopping\n");
  }

  // Resumes each connection with its answer. Outside the lock: the server's
  // thread takes its own lock before this one (in add).
  static void answer(const std::vector<Scrape*>& batch, unsigned status, const std::string& body) {
    for (Scrape* scrape : batch) {
      scrape->status = status;
      scrape->body = body;
      MHD_resume_connection(scrape->connection);
    }
  }

  Collector& collector_;
  const std::function<void(Exposition*)> server_metrics_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::vector<Scrape*> pending_;  // bounded by kConnections
  size_t suspended_ = 0;
  std::thread thread_;
};

// The mark of a request that is no scrape: it needs no state of its own.
char kPlainRequest;

// A socket listening on the address, or -1 with the reason. SO_REUSEADDR
// only: a second exporter on the same port must fail, not share it.
int listen_on(const ListenAddress& address, std::string* out_error) {
  const std::string where =
      "cannot listen on " + address.host + " port " + std::to_string(address.port) + ": ";
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved =
      getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
  if (resolved != 0) {
    *out_error = where + gai_strerror(resolved);
    return -1;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *out_error = where + std::strerror(errno);
    return -1;
  }
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    *out_error = where + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

class MetricsServer::Impl {
 public:
  explicit Impl(Collector& collector)
      : collector_(collector),
        watch_(collector.timeout()),
        scrapes_(collector, [this](Exposition* out) { watch_.add_metrics(out); }) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { stop(); }

  bool start(const ListenAddress& address, std::string* out_error);
  bool stop();

 private:
  MHD_Result answer(MHD_Connection* connection, const char* url, const char* method,
                    size_t* upload_size, void** request);
  MHD_Result answer_health(MHD_Connection* connection);

  static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url,
                               const char* method, const char* /*version*/,
                               const char* /*upload_data*/, size_t* upload_size, void** request) {
    return static_cast<Impl*>(self)->answer(connection, url, method, upload_size, request);
  }
  static void* on_request_line(void* self, const char* /*uri*/, MHD_Connection* connection) {
    static_cast<Impl*>(self)->watch_.request_began(connection);
    return nullptr;
  }
  static void on_completed(void* self, MHD_Connection* connection, void** request,
                           MHD_RequestTerminationCode /*why*/) {
    Impl* impl = static_cast<Impl*>(self);
    impl->watch_.request_ended(connection);
    if (*request == nullptr || *request == &kPlainRequest) return;
    auto* scrape = static_cast<Scrape*>(*request);
    impl->scrapes_.released(scrape);
    delete scrape;
    *request = nullptr;
  }
  static void on_connection(void* self, MHD_Connection* connection, void** /*socket_context*/,
                            MHD_ConnectionNotificationCode what) {
    Impl* impl = static_cast<Impl*>(self);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      impl->watch_.opened(connection);
    } else {
      impl->watch_.closed(connection);
    }
  }

  Collector& collector_;
  ConnectionWatch watch_;
  ScrapeQueue scrapes_;
  MHD_Daemon* daemon_ = nullptr;
};

namespace {

MHD_Result send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* content_type) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

bool MetricsServer::Impl::start(const ListenAddress& address, std::string* out_error) {
  const int fd = listen_on(address, out_error);
  if (fd < 0) return false;
  constexpr unsigned kFlags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  daemon_ = MHD_start_daemon(
      kFlags, 0, nullptr, nullptr, &Impl::on_request, this, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_CONNECTION_TIMEOUT, kInactivitySeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::on_completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, this,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::on_request_line, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *out_error = "cannot serve on " + address.host + " port " + std::to_string(address.port);
    ::close(fd);
    return false;
  }
  return true;
}

bool MetricsServer::Impl::stop() {
  if (daemon_ == nullptr) return true;
  scrapes_.stop();
  // libmicrohttpd must not stop with a connection suspended; one that the
  // wait above did not see taken back is left to the process's end.
  if (!scrapes_.quiet()) return false;
  std::this_thread::sleep_for(kStopDrain);
  const MHD_socket listening = MHD_quiesce_daemon(daemon_);
  MHD_stop_daemon(daemon_);
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
  daemon_ = nullptr;
  return true;
}

// libmicrohttpd calls this once the headers are in, then as the body
// comes, then once it is whole; an answer is queued only then, or the
// connection could not be kept alive. A scrape is suspended at that point
// and seen once more when its collection has answered it.
MHD_Result MetricsServer::Impl::answer(MHD_Connection* connection, const char* url,
                                       const char* method, size_t* upload_size, void** request) {
  if (*request == nullptr) {  // the headers are in
    if (std::strcmp(url, "/metrics") == 0) {
      *request = new Scrape(connection);
    } else {
      *request = &kPlainRequest;
    }
    return MHD_YES;
  }
  if (*upload_size != 0) {  // a body, which no path takes, is read and dropped
    *upload_size = 0;
    return MHD_YES;
  }
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served\n",
                kTextType);
  }
  if (*request == &kPlainRequest) {
    const std::string path = url;
    if (path == "/health") return answer_health(connection);
    if (path == "/") return send(connection, MHD_HTTP_OK, kPage, "text/html; charset=utf-8");
    return send(connection, MHD_HTTP_NOT_FOUND, "not found\n", kTextType);
  }
  auto* scrape = static_cast<Scrape*>(*request);
  if (scrape->status != 0) {  // resumed with its answer
    scrapes_.released(scrape);
    return send(connection, scrape->status, scrape->body,
                scrape->status == MHD_HTTP_OK ? kContentType : kTextType);
  }
  if (scrapes_.add(scrape)) return MHD_YES;
  return send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the exporter is stopping\n", kTextType);
}

// Whatever the GPUs answer, the exporter is alive while it serves: GPU
// trouble shows in the metrics, and a liveness probe must not restart it
// for a hung driver. Never waits on a collection.
MHD_Result MetricsServer::Impl::answer_health(MHD_Connection* connection) {
  if (scrapes_.stopping()) {
    return send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "stopping\n", kTextType);
  }
  const CollectionSummary summary = collector_.summary();
  std::string text;
  if (summary.collected) {
    text = "ok: the last collection read " + std::to_string(summary.gpus) + " GPUs, " +
           std::to_string(summary.answered) + " answered\n";
  } else {
    text = "ok: no collection yet, " + std::to_string(collector_.gpu_count()) + " GPUs found\n";
  }
  return send(connection, MHD_HTTP_OK, text, kTextType);
}

MetricsServer::MetricsServer(Collector& collector) : impl_(std::make_unique<Impl>(collector)) {}

MetricsServer::~MetricsServer() {
  // A server that could not stop cleanly still runs on its own thread, into
  // this object: the program ends without destroying it (see stop()).
  if (!impl_->stop()) static_cast<void>(impl_.release());
}

bool MetricsServer::start(const ListenAddress& address, std::string* out_error) {
  return impl_->start(address, out_error);
}

bool MetricsServer::stop() {
  return impl_->stop();
}

}  // namespace qvnexporter
