#pragma once
// A loopback TCP server that answers each HTTP request with bytes a test scripts, for answers no
// HTTP library would send: a body cut short, a broken chunk, an endless body, a header line too
// long, a keep-alive answer followed by a closed connection. It counts the connections it accepts.
// Given a certificate it speaks TLS, each write of a reply in a TLS record of its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "loopback_listener.hpp"
#include "tls.hpp"

namespace kelto::test {

struct RawReply {
  std::string bytes; // written as they are
  // Written after `bytes` in 64 KiB pieces until done or the client stops reading.
  std::size_t filler_bytes = 0;
  // How long to wait after writing, before closing or reading the next request.
  std::chrono::milliseconds pause{0};
  // Written after the pause: an answer nobody asked for, on a connection kept open. Without a
  // pause it leaves with `bytes` in one segment (over TLS, in a record of its own).
  std::string stray;
  bool close_after = true;
  // Ends the connection with a reset instead of a close, right after the answer.
  bool reset = false;
};

class RawServer {
public:
  // `script` gets the request's head (request line and headers) and body, and gives the answer.
  using Script = std::function<RawReply(const std::string& head, const std::string& body)>;
  // Asked once a request's head has arrived: an answer it gives goes out before the body is read,
  // and the connection is then shut down with the body unread.
  using EarlyScript = std::function<std::optional<RawReply>(const std::string& head)>;

  explicit RawServer(Script script, EarlyScript early = {});
  // Over TLS with the certificate `identity`.
  RawServer(const TestCa::Issued& identity, Script script, EarlyScript early = {});
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:PORT", or "https://…" over TLS.
  std::string url() const;
  int port() const { return listener_.port(); }
  int connections() const { return listener_.connections(); }
  // The filler bytes written so far, over all answers.
  std::size_t filler_written() const { return filler_written_.load(); }
  // The connections it has hung up so far, after an answer with `close_after`.
  int hang_ups() const { return hang_ups_.load(); }

private:
  void serve(int fd);

  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, ContextFree> tls_;
  Script script_;
  EarlyScript early_;
  std::atomic<std::size_t> filler_written_{0};
  std::atomic<int> hang_ups_{0};
  // Last, so that it stops and joins its workers before the members they read go away.
  LoopbackListener listener_;
};

} // namespace kelto::test
