/*
 * Carries requests between the driver model and its clients as MessagePack messages, each preceded
 * by its 4-byte length. A DriverClient method builds a request with an "op" field and call sends
 * it; on the other end answer_control_request reads it, has answer run it on the DriverModel and
 * sends the result back. A reply with an "error" field becomes an exception in the client.
 * Requests carry no number to match them with replies, so each reply must be read before the next
 * request goes out, and wait_ready has to take the server's greeting first.
 */
#include "driver_control.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qvnsim {
namespace {

using nlohmann::json;

// A stream socket may accept only part of the data, so the loop moves on by what was taken until
// nothing is left. A size of 0 succeeds without a system call.
bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    // A signal that arrives before any byte has moved is no failure; the same write is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Fills the whole buffer or returns false. An end of stream counts as failure even after some
// bytes have arrived, so the buffer may then be partly written.
bool read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t nanoseconds(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// The statistics answers in a message: the GPU words, the two results, and
// the process records as bytes (a list may hold thousands of them), each
// its pid, its caller flag and its counters in the host's byte order.
constexpr size_t kRecordBytes = sizeof(uint32_t) + 1 + sizeof(ProcessRecord::counters);

// Packs each record without gaps: the pid at byte 0, the flag at byte 4, the counters from byte 5.
// The counters are therefore unaligned, which is why they are moved with memcpy. statistics_of
// must keep to the same layout.
json message_of(const Statistics& statistics) {
  std::vector<uint8_t> records(statistics.processes.size() * kRecordBytes);
  uint8_t* at = records.data();
  for (const ProcessRecord& record : statistics.processes) {
    memcpy(at, &record.pid, sizeof record.pid);
    at[sizeof record.pid] = record.caller ? 1 : 0;
    memcpy(at + sizeof record.pid + 1, record.counters.data(), sizeof record.counters);
    at += kRecordBytes;
  }
  return {{"op", "set_statistics"},
          {"gpu_words", statistics.gpu_words},
          {"gpu_result", statistics.gpu_result},
          {"process_result", statistics.process_result},
          {"processes", json::binary(std::move(records))}};
}

// The reverse of message_of. A missing field makes at() throw, so a half-filled Statistics is
// never returned.
Statistics statistics_of(const json& message) {
  Statistics statistics;
  statistics.gpu_words = message.at("gpu_words").get<decltype(statistics.gpu_words)>();
  statistics.gpu_result = message.at("gpu_result");
  statistics.process_result = message.at("process_result");
  const std::vector<uint8_t>& records = message.at("processes").get_binary();
  // The condition admits whole records only; leftover bytes shorter than one record are ignored.
  for (size_t at = 0; at + kRecordBytes <= records.size(); at += kRecordBytes) {
    ProcessRecord record;
    memcpy(&record.pid, &records[at], sizeof record.pid);
    record.caller = records[at + sizeof record.pid] != 0;
    memcpy(record.counters.data(), &records[at + sizeof record.pid + 1], sizeof record.counters);
    statistics.processes.push_back(record);
  }
  return statistics;
}

// Runs one request and builds its reply. A request without "op", or without a field its op needs,
// throws out of here instead of yielding an error reply.
json answer(DriverModel& model, const json& request) {
  const std::string op = request.at("op");
  if (op == "counts") {
    AccessCounts counts = model.counts(request.at("path"));
    return {{"opens", counts.opens}, {"reads", counts.reads}, {"writes", counts.writes}};
  }
  if (op == "content") return {{"content", model.content(request.at("path"))}};
  if (op == "writes") {
    json writes = json::array();
    for (const WriteRecord& w : model.writes(request.at("path"))) {
      writes.push_back({{"data", w.data}, {"when", nanoseconds(w.when)}, {"result", w.result}});
    }
    return {{"writes", writes}};
  }
  if (op == "statistics_requests") {
    json requests = json::array();
    for (const StatisticsRequest& r : model.statistics_requests()) {
      requests.push_back({{"kind", r.kind},
                          {"size", r.size},
                          {"caller", r.caller},
                          {"result", r.result},
                          {"node", r.node}});
    }
    return {{"requests", requests}};
  }
  if (op == "set_content") {
    model.set_content(request.at("path"), request.at("content"));
    // The empty object is still sent as a reply, so the client's call returns only after the model
    // has changed.
    return json::object();
  }
  if (op == "set_statistics") {
    model.set_statistics(statistics_of(request));
    return json::object();
  }
  return {{"error", "unknown request " + op}};
}

}  // namespace

// The length goes out in the host's byte order, which suits two processes on one machine. Length
// and body are separate writes, so two threads sending on one fd could mix their messages.
void send_message(int fd, const json& message) {
  std::vector<uint8_t> bytes = json::to_msgpack(message);
  uint32_t length = static_cast<uint32_t>(bytes.size());
  if (!write_all(fd, &length, sizeof length) || !write_all(fd, bytes.data(), bytes.size())) {
    throw std::runtime_error("the driver model's control socket closed");
  }
}

// Gives nullopt when the stream ends or fails, whether between messages or within one. Bytes that
// arrive in full but are not valid MessagePack make from_msgpack throw.
std::optional<json> receive_message(int fd) {
  uint32_t length = 0;
  if (!read_all(fd, &length, sizeof length)) return std::nullopt;
  std::vector<uint8_t> bytes(length);
  if (!read_all(fd, bytes.data(), bytes.size())) return std::nullopt;
  return json::from_msgpack(bytes);
}

// Handles a single request, so a server calls it repeatedly until it returns false. A peer that
// closes before taking its reply shows up as the exception from send_message.
bool answer_control_request(DriverModel& model, int fd) {
  std::optional<json> request = receive_message(fd);
  if (!request) return false;
  send_message(fd, answer(model, *request));
  return true;
}

// Reads a message the server sends unasked. Were this skipped, the first call would take that
// greeting for its own reply.
void DriverClient::wait_ready() {
  std::optional<json> hello = receive_message(fd_.get());
  if (!hello) throw std::runtime_error("the driver model's server ended before it was ready");
  if (hello->contains("error")) throw std::runtime_error(hello->at("error").get<std::string>());
}

json DriverClient::call(const json& request) {
  send_message(fd_.get(), request);
  std::optional<json> reply = receive_message(fd_.get());
  if (!reply) throw std::runtime_error("the driver model's server is gone");
  if (reply->contains("error")) throw std::runtime_error(reply->at("error").get<std::string>());
  return *reply;
}

AccessCounts DriverClient::counts(const std::string& path) {
  json reply = call({{"op", "counts"}, {"path", path}});
  return AccessCounts{reply["opens"], reply["reads"], reply["writes"]};
}

std::string DriverClient::content(const std::string& path) {
  return call({{"op", "content"}, {"path", path}})["content"];
}

std::vector<WriteRecord> DriverClient::writes(const std::string& path) {
  std::vector<WriteRecord> writes;
  // The reply is held in a variable because the loop runs over an array inside it, which must
  // outlive the loop.
  const json reply = call({{"op", "writes"}, {"path", path}});
  for (const json& w : reply["writes"]) {
    // The time travels as a count of nanoseconds since the clock's epoch, the form that
    // nanoseconds() produced on the server's side.
    writes.push_back(WriteRecord{w["data"], Clock::time_point(std::chrono::nanoseconds(w["when"])),
                                 w["result"]});
  }
  return writes;
}

std::vector<StatisticsRequest> DriverClient::statistics_requests() {
  std::vector<StatisticsRequest> requests;
  const json reply = call({{"op", "statistics_requests"}});
  for (const json& r : reply["requests"]) {
    requests.push_back(
        StatisticsRequest{r["kind"], r["size"], r["caller"], r["result"], r["node"]});
  }
  return requests;
}

void DriverClient::set_content(const std::string& path, const std::string& bytes) {
  call({{"op", "set_content"}, {"path", path}, {"content", bytes}});
}

void DriverClient::set_statistics(const Statistics& statistics) {
  call(message_of(statistics));
}

}  // namespace qvnsim
