#include "raw_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto::test {
namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The value of Content-Length in `head`, or 0.
std::size_t content_length(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
}

} // namespace

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd ready{listen_fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) {
        continue;
      }
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      ++connections_;
      const std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

RawServer::~RawServer() {
  stopping_ = true;
  acceptor_.join();
  {
    const std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  for (auto& worker : workers_) {
    worker.join();
  }
  for (const int fd : open_fds_) {
    ::close(fd);
  }
  ::close(listen_fd_);
}

std::string RawServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void RawServer::serve(int fd) {
  std::string pending;
  char buffer[65536];
  while (!stopping_) {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = pending.substr(0, head_end);
    const std::size_t body_size = content_length(head + "\r\n");
    while (pending.size() < head_end + 4 + body_size) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string body = pending.substr(head_end + 4, body_size);
    pending.erase(0, head_end + 4 + body_size);

    const RawReply reply = script_(head, body);
    if (!write_all(fd, reply.bytes.data(), reply.bytes.size())) {
      return;
    }
    const std::string filler(65536, 'x');
    for (std::size_t left = reply.filler_bytes; left > 0 && !stopping_;) {
      const std::size_t piece = std::min(left, filler.size());
      if (!write_all(fd, filler.data(), piece)) {
        break;
      }
      filler_written_ += piece;
      left -= piece;
    }
    if (reply.pause.count() > 0) {
      std::this_thread::sleep_for(reply.pause);
    }
    if (reply.close_after) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

} // namespace kelto::test
