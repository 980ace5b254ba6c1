#pragma once
// A blocking websocket client for the VM console: ws and wss URLs, a few redirects, the program's
// TLS trust, binary messages out, one message in with a bounded wait. The websocket library stays
// inside websocket.cpp; it is slow to compile and nothing else needs it.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/transport_rules.hpp"

namespace kelto {

// The most redirects the opening handshake follows before it fails.
inline constexpr int k_max_ws_redirects = 3;

// What one read gave.
enum class WsReadKind {
  binary,    // `bytes` holds the message
  close,     // the peer sent a Close
  other,     // a Text message (or another kind the console drops)
  timed_out, // nothing arrived in time; the connection stays usable
  failed,    // the connection is gone or broke the protocol; `error` says how
};

struct WsRead {
  WsReadKind kind = WsReadKind::timed_out;
  std::string bytes;
  std::string error;
};

// The longest one send may wait for the server to take the message.
inline constexpr std::chrono::seconds k_ws_send_wait{5};

// How a send ended.
enum class WsSendKind {
  sent,
  stopped, // the caller gave up, or the peer's Close came first; the connection is cut
  failed,  // `error` says how (also a send that outlived `k_ws_send_wait`); the connection is cut
};

struct WsSend {
  WsSendKind kind = WsSendKind::sent;
  std::string error;
};

class WebSocket {
public:
  ~WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;

  // Opens `url` (ws:// or wss://), following up to `k_max_ws_redirects` redirects by the HTTP
  // client's rules (none from wss to ws); for wss the peer is checked against `roots`. The error
  // is the library's wording, or names the refused redirect.
  static std::expected<WebSocket, std::string> connect(std::string_view url,
                                                       const TrustedRoots& roots);

  // Sends `bytes` as one Binary message within `k_ws_send_wait`. While the server does not take
  // it, `give_up` is asked every `check_every` whether to stop waiting.
  WsSend send_binary(std::string_view bytes, std::chrono::milliseconds check_every,
                     const std::function<bool()>& give_up);

  // The next message, waiting at most `timeout` (a zero `timeout` takes only what has arrived
  // already); a read that does not finish in time stays pending and the next call picks it up. A
  // Close is reported as soon as its frame arrives, not when the peer has also closed the TCP
  // connection.
  WsRead read(std::chrono::milliseconds timeout);

  // Sends a Close message without a status code, waiting at most a second for the closing
  // handshake; failures are ignored. Nothing is sent after the peer's Close (the library has
  // answered it already) or once the connection was cut.
  void send_close();

  // Closes the TCP connection at once.
  void close();

  struct Impl;

private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The parts of a ws or wss URL: scheme, host, port and target ("/" when the URL has no path).
struct WsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

// `url` split into its parts; http and https count as ws and wss (a redirect may name them);
// none for any other scheme or a URL without a host.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

} // namespace kelto
