#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bramble::testing {

/// One request as the server read it.
struct ServedRequest {
  std::string method;
  std::string target;
  /// Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  /// The multipart form's fields by name (a file field: its content).
  std::map<std::string, std::string> fields;
  /// Which request this is, from 0, and how many the server was working on
  /// when it was read (itself included).
  int index = 0;
  int concurrent = 0;
};

/// What the server does with a request: writes `bytes` as they are, then
/// holds the connection open `holdSeconds`, then closes it. Any wait ends
/// early when the client closes the connection or the server stops.
struct ServerReply {
  std::string bytes;
  double holdSeconds = 0;
  /// Waits this long before writing anything.
  double delaySeconds = 0;
};

/// An HTTP/1.1 reply with a Content-Length.
ServerReply httpReply(int status, const std::string& body, const std::string& contentType = "application/json",
                      const std::string& extraHeaders = "");

/// An HTTP server for tests on 127.0.0.1 at a free port that answers each
/// request as `answer` says, one thread per connection (one request per
/// connection). Stopping (the destructor) wakes every held connection, closes
/// them and joins every thread.
class FaultServer {
 public:
  using Answer = std::function<ServerReply(const ServedRequest&)>;
  explicit FaultServer(Answer answer);
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;
  ~FaultServer();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Every request read so far.
  std::vector<ServedRequest> requests() const;
  /// The most requests the server was working on at once.
  int mostAtOnce() const;
  /// Connections still open.
  int openConnections() const;
  /// Waits until at least `count` requests have been read, or `seconds`
  /// have passed; true when they were.
  bool waitForRequests(int count, double seconds) const;
  /// Waits until no connection is open, or `seconds` have passed.
  bool waitUntilIdle(double seconds) const;
  /// Sleeps up to `seconds` or until the server stops; true when stopped.
  bool sleepUnlessStopped(double seconds) const;

 private:
  void acceptLoop();
  void serve(int fd);
  /// Waits `seconds`; true, at once, when the peer closed the connection
  /// or the server stops.
  bool waitOnConnection(int fd, double seconds) const;

  Answer answer_;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int open_ = 0;
  int working_ = 0;
  int mostAtOnce_ = 0;
  std::vector<ServedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

/// A free port on 127.0.0.1 where nothing listens (it was bound, then let go).
int unusedPort();

}  // namespace bramble::testing
