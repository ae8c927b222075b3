// The exporter's reading of its listen address and durations, on any text.
// An address accepted has a host that needs no name resolved (a numeric
// IPv4 address, a bracketed IPv6 one, or none for every IPv4 address) and a
// port from 1 to 65535, and written back it reads the same. A duration
// accepted is the count its digits and unit say; one that a check lets
// through lies in the check's range.
#include <arpa/inet.h>

#include <string>

#include "exporter_options.h"
#include "fuzz_support.h"

namespace {

using qvnexporter::Milliseconds;
using qvnfuzz::expect;

bool numeric(int family, const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, host.c_str(), address) == 1;
}

void check_address(const std::string& text) {
  const auto address = qvnexporter::parse_listen_address(text);
  if (!address) return;
  const bool ipv6 = address->host.find(':') != std::string::npos;
  expect(ipv6 ? numeric(AF_INET6, address->host) : numeric(AF_INET, address->host),
         "listen address \"%s\" gives the host \"%s\", no numeric address", text.c_str(),
         address->host.c_str());
  expect(address->port >= 1 && address->port <= 65535, "listen address \"%s\" gives port %d",
         text.c_str(), address->port);
  const std::string written =
      (ipv6 ? "[" + address->host + "]" : address->host) + ":" + std::to_string(address->port);
  const auto again = qvnexporter::parse_listen_address(written);
  expect(again && again->host == address->host && again->port == address->port,
         "listen address \"%s\" written back as \"%s\" does not read the same", text.c_str(),
         written.c_str());
}

// A duration of digits and a unit gives exactly their count.
void check_duration(const std::string& text) {
  const Milliseconds duration = qvnexporter::parse_duration(text);
  if (duration.count() < 0) return;
  const size_t digits = text.find_first_not_of("0123456789");
  expect(digits != 0 && digits != std::string::npos ? digits <= 9 : text.size() <= 9,
         "duration \"%s\" accepted with too many digits", text.c_str());
  const std::string unit = digits == std::string::npos ? "" : text.substr(digits);
  const long long scale = unit == "ms" ? 1 : unit == "m" ? 60000 : unit == "h" ? 3600000 : 1000;
  expect(unit.empty() || unit == "ms" || unit == "s" || unit == "m" || unit == "h",
         "duration \"%s\" accepted with the unit \"%s\"", text.c_str(), unit.c_str());
  expect(duration.count() == std::stoll(text.substr(0, digits)) * scale,
         "duration \"%s\" gives %lld ms", text.c_str(), static_cast<long long>(duration.count()));
}

void check_ranges(const std::string& text) {
  if (qvnexporter::check_interval(text).empty()) {
    const Milliseconds interval = qvnexporter::parse_duration(text);
    expect(interval.count() >= 100 && interval.count() <= 24 * 3600 * 1000,
           "interval \"%s\" accepted as %lld ms", text.c_str(),
           static_cast<long long>(interval.count()));
  }
  if (qvnexporter::check_timeout(text).empty()) {
    const Milliseconds timeout = qvnexporter::parse_timeout(text);
    expect(timeout.count() >= 100 && timeout.count() <= 60 * 1000,
           "timeout \"%s\" accepted as %lld ms", text.c_str(),
           static_cast<long long>(timeout.count()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Option values come from argv: a text without its terminator's byte.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::min(text.find('\0'), text.size()));
  check_address(text);
  check_duration(text);
  check_ranges(text);
  return 0;
}
