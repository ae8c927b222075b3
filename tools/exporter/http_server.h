// The exporter's HTTP side: /metrics in the Prometheus text format and a
// short page at /, served by cpp-httplib with a fixed number of workers.
#ifndef QVN_TOOLS_EXPORTER_HTTP_SERVER_H_
#define QVN_TOOLS_EXPORTER_HTTP_SERVER_H_

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "collector.h"

namespace qvnexporter {

// A listen address, "HOST:PORT" ("[::1]:PORT" for IPv6, ":PORT" for every
// IPv4 address).
struct ListenAddress {
  std::string host;
  int port = 0;
};
// The address of a text, or nothing when the text is not one.
std::optional<ListenAddress> parse_listen_address(const std::string& text);

class MetricsServer {
 public:
  explicit MetricsServer(Collector& collector);

  // Binds the address; false with the reason when it cannot.
  bool bind(const ListenAddress& address, std::string* out_error);
  // Serves until stop(); false when serving failed.
  bool serve();
  // Ends serve(): no new connection is taken, the requests being answered
  // finish. Safe from another thread.
  void stop();

 private:
  void answer_metrics(httplib::Response& res);
  void answer_page(httplib::Response& res);

  Collector& collector_;
  httplib::Server server_;
};

}  // namespace qvnexporter

#endif  // QVN_TOOLS_EXPORTER_HTTP_SERVER_H_
