/*
 * Runs a small HTTP server on the loopback address whose answers come from a callback, so that a
 * test can delay, hold open or malform a reply at will. One thread accepts connections and starts
 * a further thread for each, which reads a single request, records it, asks the callback for a
 * reply, sends it and closes. The counters and the request list are shared under `lock_`, and
 * `changed_` wakes the waiting methods when they move. A pipe wakes the threads that sit in `poll`
 * when the server is destroyed.
 */
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace bramble::testing {
namespace {

// The lambda takes an unsigned char because `std::tolower` is undefined for negative values, which
// a plain char above 127 may be.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

/// The fields of a multipart form body.
std::map<std::string, std::string> formFields(const std::string& contentType, const std::string& body) {
  std::map<std::string, std::string> fields;
  const auto at = contentType.find("boundary=");
  if (at == std::string::npos) return fields;
  std::string boundary = contentType.substr(at + 9);
  // A quoted boundary ends at its closing quote; an unquoted one runs to the end of the header
  // value.
  if (boundary.starts_with('"')) boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delimiter = "--" + boundary;
  std::size_t position = body.find(delimiter);
  while (position != std::string::npos) {
    const std::size_t start = position + delimiter.size();
    // The delimiter followed by two dashes closes the form.
    if (body.compare(start, 2, "--") == 0) break;
    const std::size_t headersEnd = body.find("\r\n\r\n", start);
    const std::size_t next = body.find("\r\n" + delimiter, start);
    if (headersEnd == std::string::npos || next == std::string::npos) break;
    const std::string partHeaders = body.substr(start, headersEnd - start);
    const auto name = partHeaders.find("name=\"");
    if (name != std::string::npos) {
      const std::string key = partHeaders.substr(name + 6, partHeaders.find('"', name + 6) - name - 6);
      // The value lies between the blank line and the line break before the next delimiter, so
      // that break is not part of it. A repeated name keeps its last value.
      fields[key] = body.substr(headersEnd + 4, next - headersEnd - 4);
    }
    // Skips the line break, so that `position` again points at a delimiter.
    position = next + 2;
  }
  return fields;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // `send` may take only part of the bytes, hence the loop. Without `MSG_NOSIGNAL`, a client
    // that has gone would raise SIGPIPE and end the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

ServerReply httpReply(int status, const std::string& body, const std::string& contentType,
                      const std::string& extraHeaders) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  if (!contentType.empty()) reply += "Content-Type: " + contentType + "\r\n";
  // The length counts bytes: a body of "ok" gives 2. Each line in `extraHeaders` must bring its
  // own line break, since only the blank line is added after it.
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  return ServerReply{reply + body, 0, 0};
}

// Port 0 lets the kernel choose a free port, which `getsockname` then reads back. The socket
// listens before the thread starts, so a client may connect as soon as the constructor returns.
FaultServer::FaultServer(Answer answer) : answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the test server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  wakeRead_ = pipe[0];
  wakeWrite_ = pipe[1];
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the acceptor is joined before `connections_` is taken, so no thread can be
// added afterwards. The connection threads are joined without the lock, because they need it to
// finish, and the descriptors close only when no thread uses them.
FaultServer::~FaultServer() {
  {
    const std::lock_guard hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  (void)!::write(wakeWrite_, "x", 1);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    const std::lock_guard hold(lock_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void FaultServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake byte is never read, so the pipe stays readable and one byte wakes every thread that
    // polls it.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::lock_guard hold(lock_);
    // Counted before the thread exists, so `serve` can't take the count below zero.
    ++open_;
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// Returns true when the server is stopping, false when the full time has passed.
bool FaultServer::sleepUnlessStopped(double seconds) const {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

// Returns true if the client leaves or the server stops within the time, false once it has run
// out. Zero seconds returns false at once. Bytes that arrive meanwhile are thrown away, as they
// would otherwise make `poll` return again and again.
bool FaultServer::waitOnConnection(int fd, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char discard[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    if (fds[1].revents != 0) return true;
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    if ((fds[0].revents & POLLIN) != 0 && ::recv(fd, discard, sizeof discard, 0) <= 0) return true;
  }
}

void FaultServer::serve(int fd) {
  std::string data;
  char buffer[65536];
  const auto readMore = [&]() {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      // Gives up after ten seconds without data, or at once when the server stops.
      if (::poll(fds, 2, 10'000) <= 0 || fds[1].revents != 0) return false;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  };
  ServedRequest request;
  bool complete = false;
  while (data.find("\r\n\r\n") == std::string::npos && readMore()) {}
  if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
    const std::string head = data.substr(0, end);
    std::size_t line = head.find("\r\n");
    const std::string first = head.substr(0, line);
    request.method = first.substr(0, first.find(' '));
    // The target lies between the first and last space: in "POST /v1 HTTP/1.1" these are at 4 and
    // 8, which gives three characters from 5, "/v1".
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (line != std::string::npos) {
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string header = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      if (const auto colon = header.find(':'); colon != std::string::npos) {
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Names are stored in lower case, so lookups don't depend on how the client spells them.
        request.headers[lower(header.substr(0, colon))] = value;
      }
      line = next;
    }
    const std::size_t length =
        request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    while (data.size() - end - 4 < length && readMore()) {}
    // The body starts four bytes past `end`, after the blank line; bytes beyond the stated length
    // are ignored.
    request.body = data.substr(end + 4, length);
    // A request cut short is neither recorded nor answered; its connection is just closed.
    complete = request.body.size() == length;
    request.fields = formFields(request.headers["content-type"], request.body);
  }
  if (complete) {
    {
      const std::lock_guard hold(lock_);
      request.index = static_cast<int>(requests_.size());
      // Includes this request: one that arrives while another is in progress gets 2.
      request.concurrent = ++working_;
      mostAtOnce_ = std::max(mostAtOnce_, working_);
      requests_.push_back(request);
    }
    changed_.notify_all();
    // Called without the lock, so the callback may run on several connection threads at once.
    const ServerReply reply = answer_(request);
    const bool clientLeft = waitOnConnection(fd, reply.delaySeconds);
    // The request stops counting as in progress before its answer goes out:
    // a client that reads the answer may send its next request at once, and
    // that one must not be counted beside this one.
    {
      const std::lock_guard hold(lock_);
      --working_;
    }
    if (!clientLeft) {
      writeAll(fd, reply.bytes);
      waitOnConnection(fd, reply.holdSeconds);
    }
  }
  ::close(fd);
  {
    const std::lock_guard hold(lock_);
    // Lowered after the close, so an idle server has closed its connections.
    --open_;
  }
  changed_.notify_all();
}

std::vector<ServedRequest> FaultServer::requests() const {
  const std::lock_guard hold(lock_);
  return requests_;
}

int FaultServer::mostAtOnce() const {
  const std::lock_guard hold(lock_);
  return mostAtOnce_;
}

int FaultServer::openConnections() const {
  const std::lock_guard hold(lock_);
  return open_;
}

// Counts complete requests since the server started, not since this call.
bool FaultServer::waitForRequests(int count, double seconds) const {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, std::chrono::duration<double>(seconds),
                           [&] { return static_cast<int>(requests_.size()) >= count; });
}

// Also returns true at once if no client has connected yet.
bool FaultServer::waitUntilIdle(double seconds) const {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return open_ == 0; });
}

// The socket is closed before the return and never listens, so nothing here keeps the port
// reserved.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace bramble::testing
