#include "exporter_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace qvnexporter {
namespace {

constexpr int64_t kDay = 24 * 60 * 60 * 1000;
constexpr int64_t kMinute = 60 * 1000;

bool numeric_host(const std::string& host, int family) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, host.c_str(), address) == 1;
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  ListenAddress address;
  address.host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
    if (!numeric_host(address.host, AF_INET6)) return std::nullopt;
  } else if (address.host.empty()) {
    address.host = "0.0.0.0";
  } else if (!numeric_host(address.host, AF_INET)) {
    return std::nullopt;  // a name, or an IPv6 address without its brackets
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  address.port = std::atoi(port.c_str());
  if (address.port < 1 || address.port > 65535) return std::nullopt;
  return address;
}

Milliseconds parse_duration(const std::string& text) {
  static const std::pair<const char*, int64_t> kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60 * 1000}, {"h", 60 * 60 * 1000}, {"", 1000}};
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits > 9) return Milliseconds(-1);
  const int64_t count = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  for (const auto& [name, scale] : kUnits) {
    if (unit == name) return Milliseconds(count * scale);
  }
  return Milliseconds(-1);
}

Milliseconds parse_timeout(const std::string& text) {
  if (text.find('.') != std::string::npos) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || (*end != '\0' && std::string(end) != "s")) return Milliseconds(-1);
    // Beyond a day (or not a number) it is no timeout, and would not fit
    // the milliseconds' count.
    if (!(seconds >= 0 && seconds * 1000 <= kDay)) return Milliseconds(-1);
    return Milliseconds(std::llround(seconds * 1000));
  }
  return parse_duration(text);
}

// Intervals of textfile mode: from a tenth of a second to a day.
std::string check_interval(const std::string& text) {
  const Milliseconds interval = parse_duration(text);
  if (interval < Milliseconds(100) || interval > Milliseconds(kDay)) {
    return "an interval is a duration from 100ms to 24h, such as 15s, 500ms or 1m";
  }
  return "";
}

// The collection's timeout: from a tenth of a second to a minute. The
// default of 5 s stays below Prometheus's default scrape timeout of 10 s.
std::string check_timeout(const std::string& text) {
  const Milliseconds timeout = parse_timeout(text);
  if (timeout < Milliseconds(100) || timeout > Milliseconds(kMinute)) {
    return "a timeout is a duration from 100ms to 1m, such as 5s, 300ms or 0.3";
  }
  return "";
}

}  // namespace qvnexporter
