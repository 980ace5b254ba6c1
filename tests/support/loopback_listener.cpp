/*
 * Binds a listening socket to a free loopback port and runs an acceptor thread that starts one
 * worker thread per accepted connection. The destructor tears this down in a fixed order: stop the
 * acceptor, shut the sockets down, join the workers, then close the descriptors.
 */
#include "loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto::test {

LoopbackListener::LoopbackListener(std::function<void(int fd)> serve, const std::string& what)
    : serve_(std::move(serve)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves `sin_port` at 0, so bind picks a free port, which getsockname then
  // writes back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
    }
    throw std::runtime_error(what + ": cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd ready{listen_fd_, POLLIN, 0};
      // The 50 ms timeout means the loop sees `stopping_` within about that long after the
      // destructor sets it.
      if (::poll(&ready, 1, 50) <= 0) {
        continue;
      }
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      ++connections_;
      const std::lock_guard lock(mutex_);
      accepted_.push_back(fd);
      workers_.emplace_back([this, fd] { serve_(fd); });
    }
  });
}

LoopbackListener::~LoopbackListener() {
  stopping_ = true;
  // Once the acceptor is joined, no socket or worker can be added, so the loops below read the
  // vectors without the lock.
  acceptor_.join();
  // Shutting down before joining makes a `serve` blocked on a read see end of file and return, and
  // closing only afterwards keeps the descriptor valid while any worker may still use it.
  for (const int fd : accepted_) {
    ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) {
    worker.join();
  }
  for (const int fd : accepted_) {
    ::close(fd);
  }
  ::close(listen_fd_);
}

} // namespace kelto::test
