#pragma once
// A blocking websocket client for the VM console: ws and wss URLs, a few redirects, the program's
// TLS trust, binary messages out, one message in with a bounded wait. The websocket library stays
// inside websocket.cpp; it is slow to compile and nothing else needs it. It sits beside the HTTP
// client and words its failures with it (`platform/failure_text.hpp`).

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/transport_rules.hpp"

namespace kelto {

// The most redirects the opening handshake follows before it fails.
inline constexpr int k_max_ws_redirects = 3;

// How long a server may take to accept the connection, to answer the TLS handshake, and then the
// opening handshake.
inline constexpr std::chrono::seconds k_ws_open_wait{30};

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

// The longest the server may take no byte of a send before the send fails.
inline constexpr std::chrono::seconds k_ws_send_stall{30};

// How the last send stands.
enum class WsSendKind {
  idle,    // nothing is under way: the last send went out
  sending, // a send is under way
  failed,  // `error` says how; the connection is cut
};

struct WsSend {
  WsSendKind kind = WsSendKind::idle;
  std::string error;
};

class WebSocket {
public:
  ~WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;

  // Opens `url` (ws:// or wss://), following up to `k_max_ws_redirects` redirects by the HTTP
  // client's rules (none from wss to ws); for wss the peer is checked against `roots`. Each hop's
  // connection, TLS handshake and opening handshake may each take `k_ws_open_wait`. The error says
  // what failed, where and why, in the HTTP client's words where the cause is one they share.
  static std::expected<WebSocket, std::string> connect(std::string_view url,
                                                       const TrustedRoots& roots);

  // Takes `bytes`: starts sending them as one Binary message, or drops them once the peer has
  // sent its Close or the connection was cut (nothing is sent after either). `read` and `poll`
  // carry a send on, so the server's output is still taken while the server takes the message.
  // One send at a time: while one is under way this refuses (false) and leaves `bytes` as they
  // were.
  [[nodiscard]] bool send_or_drop(std::string&& bytes);

  // Whether the caller holds output of the server's that it could not show yet. While it does,
  // time in which the server takes nothing of a send is not counted against the server: it may
  // be waiting for its own output to be taken before it reads more.
  void set_output_held(bool held);

  // How the last send stands. A send fails when the connection breaks, or when the server has
  // taken no byte for `k_ws_send_stall`. That is judged by what the peer acknowledged on the
  // connection, not message by message: at serial-line speed a full send buffer frees room for
  // the next message far less often than bytes go out.
  WsSend send_state() const;

  // The next message, waiting at most `timeout`, and no longer once a send that was under way
  // ends (a zero `timeout` takes only what has arrived already); a read that does not finish in
  // time stays pending and the next call picks it up. A Close is reported as soon as its frame
  // arrives, not when the peer has also closed the TCP connection.
  WsRead read(std::chrono::milliseconds timeout);

  // Carries the send under way on without waiting and without taking a message: one that arrives
  // waits for the next `read`.
  void poll();

  // The peer's Close has arrived, whether or not `read` has reported it.
  bool peer_closed() const;

  // Sends a Close message without a status code, waiting at most a second for the closing
  // handshake; failures are ignored. Nothing is sent after the peer's Close (the library has
  // answered it already) or once the connection was cut; while a send is under way the Close
  // would wait behind it, so the connection is cut instead.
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
