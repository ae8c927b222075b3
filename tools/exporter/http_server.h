// The exporter's HTTP side: /metrics in the Prometheus text format, /health
// for liveness probes and a short page at /, served by libmicrohttpd. Its
// one polling thread serves every connection; an idle or slow connection
// holds no thread, only a place among a bounded number of connections, and
// each request has a deadline. A scrape waits for its collection off that
// thread, so /health and the page answer while a GPU hangs.
#ifndef QVN_TOOLS_EXPORTER_HTTP_SERVER_H_
#define QVN_TOOLS_EXPORTER_HTTP_SERVER_H_

#include <memory>
#include <optional>
#include <string>

#include "collector.h"
#include "exporter_options.h"

namespace qvnexporter {

class MetricsServer {
 public:
  explicit MetricsServer(Collector& collector);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on the address and serves from then on; false with the reason
  // when it cannot.
  bool start(const ListenAddress& address, std::string* out_error);
  // Stops serving, within about a second whatever the GPUs do: /health
  // answers 503 from now on, the waiting scrapes are answered at once, and
  // then every connection is closed. False when a connection could not be
  // taken back in time: the server then still runs, and the program must
  // end with _exit.
  bool stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvnexporter

#endif  // QVN_TOOLS_EXPORTER_HTTP_SERVER_H_
