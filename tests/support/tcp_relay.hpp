#pragma once
// A TCP relay on loopback in front of another local port. It counts the connections it accepts
// (how many a command opened) and can hold every chunk for a fixed time in each direction, which
// makes a loopback server look as far away as a platform in another region.

#include <chrono>

#include "loopback_listener.hpp"

namespace kelto::test {

class TcpRelay {
public:
  // Relays connections on an ephemeral port of 127.0.0.1 to `target_port` on 127.0.0.1, holding
  // each chunk `delay` in each direction.
  explicit TcpRelay(int target_port, std::chrono::milliseconds delay = {});

  int port() const { return listener_.port(); }
  int connections() const { return listener_.connections(); }

private:
  void relay(int client_fd);

  int target_port_;
  std::chrono::milliseconds delay_;
  // Last, so that it stops and joins its workers before the members they read go away.
  LoopbackListener listener_;
};

} // namespace kelto::test
