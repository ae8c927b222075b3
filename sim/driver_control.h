// The driver model runs in a server process of its own, so that a caller
// blocked on one of its files never holds up the code that answers it
// (valgrind, for one, runs the threads of a process one at a time). Tests
// and the runner talk to it over a control socket: length-prefixed
// MessagePack messages, which carry arbitrary bytes.
#ifndef QVNSIM_DRIVER_CONTROL_H_
#define QVNSIM_DRIVER_CONTROL_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "driver_model.h"
#include "unique_fd.h"

namespace qvnsim {

void send_message(int fd, const nlohmann::json& message);
std::optional<nlohmann::json> receive_message(int fd);

// Answers one request read from fd; false when the socket has closed.
bool answer_control_request(DriverModel& model, int fd);

// The caller's end of the control socket: what tests inspect.
class DriverClient {
 public:
  explicit DriverClient(UniqueFd fd) : fd_(std::move(fd)) {}
  DriverClient(const DriverClient&) = delete;
  DriverClient& operator=(const DriverClient&) = delete;
  ~DriverClient() = default;

  // Waits for the server's mount; throws with the server's error text.
  void wait_ready();

  AccessCounts counts(const std::string& path);
  std::string content(const std::string& path);
  std::vector<WriteRecord> writes(const std::string& path);
  std::vector<StatisticsRequest> statistics_requests();
  // Changes a node while the machine runs (the next read shows it).
  void set_content(const std::string& path, const std::string& bytes);
  // Changes the answers of the statistics request while the machine runs.
  void set_statistics(const Statistics& statistics);

 private:
  nlohmann::json call(const nlohmann::json& request);
  UniqueFd fd_;
};

}  // namespace qvnsim

#endif  // QVNSIM_DRIVER_CONTROL_H_
