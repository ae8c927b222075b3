// The exporter's option values that need reading: the listen address and
// the durations of the textfile interval and the collection timeout. A unit
// of its own so that the program and the fuzz target read them the same way.
#ifndef QVN_TOOLS_EXPORTER_EXPORTER_OPTIONS_H_
#define QVN_TOOLS_EXPORTER_EXPORTER_OPTIONS_H_

#include <chrono>
#include <optional>
#include <string>

namespace qvnexporter {

// A listen address, "HOST:PORT" ("[::1]:PORT" for IPv6, ":PORT" for every
// IPv4 address).
struct ListenAddress {
  std::string host;
  int port = 0;
};
// The address of a text, or nothing when the text is not one: the host a
// numeric IPv4 address, a bracketed IPv6 one or empty (no name to resolve),
// the port 1 to 65535.
std::optional<ListenAddress> parse_listen_address(const std::string& text);

using Milliseconds = std::chrono::milliseconds;

// A duration such as "15s", "500ms", "2m", "1h", or a number of seconds;
// a negative count when the text is none.
Milliseconds parse_duration(const std::string& text);
// The collection's timeout: a duration, or decimal seconds ("0.3", "0.3s")
// as Prometheus's own timeouts read; a negative count when the text is none.
Milliseconds parse_timeout(const std::string& text);

// The usage error of an interval or a timeout outside its range, or "".
std::string check_interval(const std::string& text);
std::string check_timeout(const std::string& text);

}  // namespace qvnexporter

#endif  // QVN_TOOLS_EXPORTER_EXPORTER_OPTIONS_H_
