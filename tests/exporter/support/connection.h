// A raw loopback HTTP connection, for clients that misbehave (idle, slow)
// and for several requests on one connection (keep-alive).
#ifndef QVN_TESTS_EXPORTER_CONNECTION_H_
#define QVN_TESTS_EXPORTER_CONNECTION_H_

#include <string>

#include "exporter_run.h"

namespace qvnexptest {

class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  // Sends the text whole; false when the connection is gone.
  bool send(const std::string& text) const;
  // One answer: its status and body (by its Content-Length); status 0 when
  // the connection ended first or nothing came within 5 s.
  Answer answer();
  // True when the server closes the connection within the wait.
  bool closed_within(milliseconds wait) const;

 private:
  bool fill();

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// A GET request of HTTP/1.1, which keeps its connection alive.
std::string get_request(const std::string& path);

}  // namespace qvnexptest

#endif  // QVN_TESTS_EXPORTER_CONNECTION_H_
