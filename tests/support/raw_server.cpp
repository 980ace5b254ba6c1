#include "raw_server.hpp"

#include <algorithm>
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

RawServer::RawServer(Script script, EarlyScript early)
    : script_(std::move(script)), early_(std::move(early)),
      listener_([this](int fd) { serve(fd); }, "raw server") {}

std::string RawServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void RawServer::serve(int fd) {
  std::string pending;
  char buffer[65536];
  while (!listener_.stopping()) {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = pending.substr(0, head_end);
    if (early_) {
      if (const auto reply = early_(head)) {
        write_all(fd, reply->bytes.data(), reply->bytes.size());
        // The client is still sending: with its bytes unread, the shut-down socket resets.
        ::shutdown(fd, SHUT_RDWR);
        ++hang_ups_;
        return;
      }
    }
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
    for (std::size_t left = reply.filler_bytes; left > 0 && !listener_.stopping();) {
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
    if (!reply.stray.empty() && !write_all(fd, reply.stray.data(), reply.stray.size())) {
      return;
    }
    if (reply.close_after) {
      ::shutdown(fd, SHUT_RDWR);
      ++hang_ups_;
      return;
    }
  }
}

} // namespace kelto::test
