#include "raw_server.hpp"

#include <algorithm>
#include <csignal>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto::test {
namespace {

// One accepted connection, plain or over TLS.
class Connection {
public:
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr) {
      // The TLS library writes without MSG_NOSIGNAL: a client gone away must fail the write, not
      // end the test. The signal is directed at this connection's own thread.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd);
      open_ = SSL_accept(ssl_) == 1;
    }
  }
  ~Connection() { SSL_free(ssl_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return open_; }

  // While corked, what is written waits to leave in full segments: a reply and its stray written
  // corked arrive together.
  void cork(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // From now on sends each write at once, once everything written before is acknowledged.
  void send_at_once() {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int unacknowledged = 0;
    while (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Reads what has arrived, at most `size` bytes; 0 or less at the end or on a failure.
  ssize_t receive(char* buffer, std::size_t size) {
    return ssl_ != nullptr ? SSL_read(ssl_, buffer, static_cast<int>(size))
                           : ::recv(fd_, buffer, size, 0);
  }

  // Writes all of `data`: over TLS, in one record each 16 KiB.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ssl_ != nullptr
                               ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool open_ = true;
};

// Resets the open TCP connection `fd` at once: disconnecting a connected socket does.
void reset(int fd) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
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

RawServer::RawServer(const TestCa::Issued& identity, Script script, EarlyScript early)
    : tls_(SSL_CTX_new(TLS_server_method())), script_(std::move(script)), early_(std::move(early)),
      listener_([this](int fd) { serve(fd); }, "raw TLS server") {
  if (SSL_CTX_use_certificate_chain_file(tls_.get(), identity.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_.get(), identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("raw TLS server: unusable certificate or key");
  }
}

std::string RawServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void RawServer::serve(int fd) {
  Connection connection(fd, tls_.get());
  std::string pending;
  char buffer[65536];
  while (connection.open() && !listener_.stopping()) {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = connection.receive(buffer, sizeof buffer);
      if (got <= 0) {
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = pending.substr(0, head_end);
    if (early_) {
      if (const auto reply = early_(head)) {
        connection.write_all(reply->bytes);
        if (reply->reset) {
          reset(fd);
        }
        // The client is still sending: with its bytes unread, the shut-down socket resets.
        ::shutdown(fd, SHUT_RDWR);
        ++hang_ups_;
        return;
      }
    }
    const std::size_t body_size = content_length(head + "\r\n");
    while (pending.size() < head_end + 4 + body_size) {
      const ssize_t got = connection.receive(buffer, sizeof buffer);
      if (got <= 0) {
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string body = pending.substr(head_end + 4, body_size);
    pending.erase(0, head_end + 4 + body_size);

    const RawReply reply = script_(head, body);
    if (reply.reset) {
      // A reset drops what has not left yet: nothing may hold the answer back, neither a small
      // segment still unacknowledged (a TLS session ticket) nor the wait to fill a segment.
      connection.send_at_once();
    }
    const bool stray_with_it = !reply.stray.empty() && reply.pause.count() == 0;
    connection.cork(stray_with_it);
    if (!connection.write_all(reply.bytes)) {
      return;
    }
    const std::string filler(65536, 'x');
    for (std::size_t left = reply.filler_bytes; left > 0 && !listener_.stopping();) {
      const std::size_t piece = std::min(left, filler.size());
      if (!connection.write_all(std::string_view(filler).substr(0, piece))) {
        break;
      }
      filler_written_ += piece;
      left -= piece;
    }
    if (reply.pause.count() > 0) {
      std::this_thread::sleep_for(reply.pause);
    }
    if (!reply.stray.empty() && !connection.write_all(reply.stray)) {
      return;
    }
    connection.cork(false);
    if (reply.reset) {
      // Sent with the answer, on the loopback the reset is there before the client has read it.
      reset(fd);
    }
    if (reply.close_after || reply.reset) {
      ::shutdown(fd, SHUT_RDWR);
      ++hang_ups_;
      return;
    }
  }
}

} // namespace kelto::test
