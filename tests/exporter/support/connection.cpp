/*
 * Drives one TCP connection to a loopback port by hand, so that a test decides when bytes go out
 * and when answers are read. fill() appends whatever arrives to buffer_, and answer() cuts one
 * answer off its front. What remains in the buffer belongs to the next answer, so a later call may
 * need no read at all.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace qvnexptest {

Connection::Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The limit holds for each recv, so an answer that trickles in may take longer as a whole.
  const timeval wait = {5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

Connection::~Connection() {
  ::close(fd_);
}

bool Connection::send(const std::string& text) const {
  return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

Answer Connection::answer() {
  while (buffer_.find("\r\n\r\n") == std::string::npos) {
    if (!fill()) return {};
  }
  const size_t head_end = buffer_.find("\r\n\r\n") + 4;
  const std::string head = buffer_.substr(0, head_end);
  Answer answer;
  // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops after 200.
  answer.status = std::atoi(head.c_str() + head.find(' ') + 1);
  const size_t length_at = head.find("Content-Length: ");
  const size_t length =
      length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
  while (buffer_.size() < head_end + length) {
    if (!fill()) return {};
  }
  answer.body = buffer_.substr(head_end, length);
  buffer_.erase(0, head_end + length);
  return answer;
}

bool Connection::closed_within(milliseconds wait) const {
  pollfd ready = {fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return false;
  // A peek leaves the data for answer(). Zero means the end of the stream, while a waiting byte
  // gives 1 and counts as open.
  char byte = 0;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool Connection::fill() {
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace qvnexptest
