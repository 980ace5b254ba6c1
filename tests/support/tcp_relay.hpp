#pragma once
// A TCP relay on loopback in front of another local port. It counts the connections it accepts
// (how many a command opened) and can hold every chunk for a fixed time in each direction, which
// makes a loopback server look as far away as a platform in another region.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kelto::test {

class TcpRelay {
public:
  // Relays connections on an ephemeral port of 127.0.0.1 to `target_port` on 127.0.0.1, holding
  // each chunk `delay` in each direction.
  explicit TcpRelay(int target_port, std::chrono::milliseconds delay = {});
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

private:
  void relay(int client_fd);

  int target_port_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

} // namespace kelto::test
