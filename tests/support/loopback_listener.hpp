#pragma once
// A TCP listener on an ephemeral port of 127.0.0.1 for the test servers: it hands each connection
// it accepts to its owner's function on a thread of its own, and counts them.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::test {

class LoopbackListener {
public:
  // Listens and accepts, calling `serve` with each accepted socket; throws naming `what` when it
  // cannot listen. The sockets stay the listener's: `serve` may shut one down, never close it.
  LoopbackListener(std::function<void(int fd)> serve, const std::string& what);
  // Stops accepting, shuts every accepted socket down so that reads on it end, waits for every
  // `serve` to return and closes the sockets.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  // True once the listener is being destroyed: a `serve` that loops on its own checks it.
  bool stopping() const { return stopping_.load(); }

private:
  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_; // guards the two vectors below
  std::vector<int> accepted_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

} // namespace kelto::test
