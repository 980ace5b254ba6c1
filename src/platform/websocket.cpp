#include "platform/websocket.hpp"

// GCC 12 in C++20 and later trips over Asio's coroutine support unless <utility> comes first.
#include <utility>

#include <cstdlib>
#include <optional>
#include <variant>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/url.hpp"
#include "platform/failure_text.hpp"
#include "platform/tcp_progress.hpp"
#include "platform/transport_rules.hpp"

namespace kelto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = ws::stream<beast::tcp_stream>;
using SecureStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// How long the closing handshake may take before the connection is cut anyway.
constexpr std::chrono::milliseconds k_close_wait{1'000};

bool is_ip_literal(const std::string& host) {
  beast::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

// The Host header for `url`: the port is written only when it is not the scheme's default.
std::string host_header(const WsUrl& url) {
  const std::string host = host_in_url(url.host);
  return url.port == default_port(url.tls ? "wss" : "ws") ? host : host + ":" + url.port;
}

UrlOrigin origin_of(const WsUrl& url) {
  return {.scheme = url.tls ? "wss" : "ws", .host = url.host, .port = url.port};
}

Endpoint endpoint_of(const WsUrl& url) {
  return {.host = url.host, .port = url.port};
}

// The system's error number behind `error`, 0 when it is not one.
int os_error_of(const beast::error_code& error) {
  return error.category() == boost::system::system_category() ? error.value() : 0;
}

// Why the answer to the opening handshake did not open a websocket, when the server did not
// decline it: the connection broke, closed before any answer, or what came was no websocket's.
std::string answer_failure_text(const Endpoint& endpoint, const beast::error_code& error) {
  // A TLS peer that closes TCP without closing TLS first has ended the connection just the same.
  if (error == asio::error::eof || error == beast::http::error::end_of_stream ||
      error == asio::ssl::error::stream_truncated) {
    return no_answer_text(endpoint);
  }
  if (const int os_error = os_error_of(error); os_error != 0) {
    return connection_cut_text(endpoint, os_error);
  }
  return not_protocol_text(endpoint, "a websocket server");
}

// The redirect target `location` seen from `base`: an absolute URL, or a path on the same server.
std::expected<WsUrl, std::string> resolve_location(const WsUrl& base, std::string_view location) {
  if (location.starts_with("/")) {
    WsUrl next = base;
    next.target = std::string(location);
    return next;
  }
  return parse_ws_url(location);
}

} // namespace

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  const auto parts = read_url(url);
  if (!parts) {
    return std::unexpected(unusable_url_text(redact_user_info(url), parts.error().why));
  }
  const std::string& scheme = parts->origin.scheme;
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
    return std::unexpected(unusable_url_text(redact_user_info(url)));
  }
  return WsUrl{.tls = scheme == "wss" || scheme == "https",
               .host = parts->origin.host,
               .port = parts->origin.port,
               .target = parts->target};
}

struct WebSocket::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // The message being sent; it outlives the stream, whose pending write points into it.
  std::string outgoing;
  // Declared after the contexts it uses, so it goes first.
  std::variant<std::monostate, PlainStream, SecureStream> stream;
  beast::flat_buffer buffer;
  bool read_pending = false;
  std::optional<WsRead> ready;
  bool op_done = false;
  WsSend send;
  // When the send under way last saw the server take bytes, and the count it saw then.
  std::chrono::steady_clock::time_point send_progress_at;
  std::optional<std::uint64_t> acked;
  // The peer's Close frame has arrived. The library answers it and then waits for the peer to
  // close the TCP connection, which a broken server never does; nothing waits for that.
  bool close_seen = false;
  // The connection was cut in the middle of a send; the stream cannot carry another frame.
  bool cut = false;
  // The caller holds output it could not show yet (`set_output_held`).
  bool output_held = false;

  template <class F> decltype(auto) visit(F&& f) {
    return std::visit(
        [&](auto& s) -> decltype(auto) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            std::abort(); // used only while connected
          } else {
            return f(s);
          }
        },
        stream);
  }

  std::expected<void, std::string> load_trust(const TrustedRoots& roots) {
    beast::error_code error;
    tls.set_verify_mode(asio::ssl::verify_peer, error);
    if (!roots.file) {
      tls.add_certificate_authority(asio::buffer(roots.bundle.data(), roots.bundle.size()), error);
      if (error) {
        return std::unexpected(
            fmt::format("cannot load the built-in trusted certificates: {}", error.message()));
      }
      return {};
    }
    tls.load_verify_file(*roots.file, error);
    if (error) {
      return std::unexpected(unusable_roots_file_text(*roots.file));
    }
    return {};
  }

  // Runs the operation `start` starts (it is handed the completion handler) until it completes or
  // `k_ws_open_wait` passes: its error, or none when time ran out. The connection is then
  // closed and the operation let complete, so that it lets go of what it points into.
  template <class Stream, class Start>
  std::optional<beast::error_code> run_bounded(Stream& socket, Start start) {
    beast::error_code error;
    op_done = false;
    start([this, &error](beast::error_code result) {
      op_done = true;
      error = result;
    });
    run_until_done(std::chrono::steady_clock::now() + k_ws_open_wait);
    if (!op_done) {
      beast::error_code ignored;
      beast::get_lowest_layer(socket).socket().close(ignored);
      io.restart();
      io.run();
      return std::nullopt;
    }
    return error;
  }

  // One hop of the opening handshake: connected, a redirect to follow, or the failure.
  template <class Stream>
  std::expected<std::optional<std::string>, std::string> handshake(Stream& socket,
                                                                   const WsUrl& url) {
    // The asynchronous form is used because it hands back a declined answer (a redirect's
    // Location) where the blocking form drops it; it also bounds how long the server may take.
    ws::response_type response;
    const std::optional<beast::error_code> answered = run_bounded(socket, [&](auto done) {
      socket.async_handshake(response, host_header(url), url.target, std::move(done));
    });
    if (!answered) {
      return std::unexpected(timeout_text(endpoint_of(url), Waiting::answer, k_ws_open_wait));
    }
    const beast::error_code error = *answered;
    if (!error) {
      return std::nullopt;
    }
    if (error == ws::error::upgrade_declined) {
      const unsigned status = response.result_int();
      const auto location = response.find(beast::http::field::location);
      if (status >= 300 && status < 400 && location != response.end()) {
        return std::string(location->value());
      }
      return std::unexpected(declined_upgrade_text(endpoint_of(url), status));
    }
    return std::unexpected(answer_failure_text(endpoint_of(url), error));
  }

  std::expected<std::optional<std::string>, std::string> open(const WsUrl& url) {
    const Endpoint endpoint = endpoint_of(url);
    beast::error_code error;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(url.host, url.port, error);
    if (error) {
      return std::unexpected(resolve_failure_text(endpoint));
    }
    // Bounded as the handshakes are: towards a listener whose backlog is full the system would
    // try for minutes.
    const auto connect = [&](auto& socket) -> std::expected<void, std::string> {
      const std::optional<beast::error_code> connected = run_bounded(socket, [&](auto done) {
        beast::get_lowest_layer(socket).async_connect(
            endpoints, [done = std::move(done)](beast::error_code result, const auto&) mutable {
              done(result);
            });
      });
      if (!connected) {
        return std::unexpected(timeout_text(endpoint, Waiting::connection, k_ws_open_wait));
      }
      if (*connected) {
        return std::unexpected(connect_failure_text(endpoint, os_error_of(*connected)));
      }
      return {};
    };
    if (!url.tls) {
      PlainStream& socket = stream.emplace<PlainStream>(io);
      if (auto connected = connect(socket); !connected) {
        return std::unexpected(connected.error());
      }
      return handshake(socket, url);
    }
    SecureStream& socket = stream.emplace<SecureStream>(io, tls);
    if (auto connected = connect(socket); !connected) {
      return std::unexpected(connected.error());
    }
    auto& tls_stream = socket.next_layer();
    if (!is_ip_literal(url.host) &&
        SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str()) != 1) {
      return std::unexpected(tls_failure_text(endpoint));
    }
    // The TLS library checks the name itself, so that a refusal says it was the name.
    X509_VERIFY_PARAM* checks = SSL_get0_param(tls_stream.native_handle());
    X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if ((is_ip_literal(url.host) ? X509_VERIFY_PARAM_set1_ip_asc(checks, url.host.c_str())
                                 : X509_VERIFY_PARAM_set1_host(checks, url.host.c_str(), 0)) != 1) {
      return std::unexpected(tls_failure_text(endpoint));
    }
    // Bounded as the websocket handshake is: a server that takes the hello and never answers
    // must not hold the console.
    const std::optional<beast::error_code> shaken = run_bounded(socket, [&](auto done) {
      tls_stream.async_handshake(asio::ssl::stream_base::client, std::move(done));
    });
    if (!shaken) {
      return std::unexpected(timeout_text(endpoint, Waiting::tls_handshake, k_ws_open_wait));
    }
    error = *shaken;
    if (error) {
      // A refused certificate leaves the check's result behind; anything else is the handshake's.
      const long verified = SSL_get_verify_result(tls_stream.native_handle());
      if (ERR_GET_REASON(static_cast<unsigned long>(error.value())) ==
              SSL_R_CERTIFICATE_VERIFY_FAILED &&
          error.category() == asio::error::get_ssl_category()) {
        return std::unexpected(certificate_text(endpoint, verified));
      }
      return std::unexpected(tls_failure_text(endpoint));
    }
    return handshake(socket, url);
  }

  void start_read() {
    read_pending = true;
    visit([&](auto& socket) {
      socket.async_read(buffer, [this, &socket](beast::error_code error, std::size_t) {
        read_pending = false;
        WsRead got;
        if (!error) {
          got.kind = socket.got_binary() ? WsReadKind::binary : WsReadKind::other;
          got.bytes = beast::buffers_to_string(buffer.data());
          buffer.consume(buffer.size());
        } else if (error == ws::error::closed) {
          got.kind = WsReadKind::close;
        } else {
          got.kind = WsReadKind::failed;
          got.error = error.message();
        }
        ready = std::move(got);
      });
    });
  }

  // Runs handlers until `op_done` is set or `deadline` passes.
  void run_until_done(std::chrono::steady_clock::time_point deadline) {
    if (io.stopped()) {
      io.restart();
    }
    while (!op_done && io.run_one_until(deadline) > 0) {
    }
  }

  int native_socket() {
    return std::visit(
        [](auto& socket) {
          if constexpr (std::is_same_v<std::decay_t<decltype(socket)>, std::monostate>) {
            return -1;
          } else {
            return beast::get_lowest_layer(socket).socket().native_handle();
          }
        },
        stream);
  }

  // Fails the send under way once the server has taken nothing of it for `k_ws_send_stall`.
  void check_send_progress() {
    if (send.kind != WsSendKind::sending) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // While a message waits for the caller, or the caller holds output it could not show, the
    // server may well be waiting on us to take its output before it reads more: that is no stall
    // of the server's.
    if (ready || output_held) {
      send_progress_at = now;
    }
    if (const auto count = tcp_bytes_acked(native_socket()); count && count != acked) {
      acked = count;
      send_progress_at = now;
    }
    if (now - send_progress_at >= k_ws_send_stall) {
      cut_connection();
      send = {.kind = WsSendKind::failed,
              .error =
                  fmt::format("the server took no data for {} seconds", k_ws_send_stall.count())};
    }
  }

  // Closes the TCP connection under an unfinished operation and lets the aborted operations
  // finish, so none of them is left holding a caller's buffer.
  void cut_connection() {
    cut = true;
    visit([](auto& socket) {
      beast::error_code ignored;
      beast::get_lowest_layer(socket).socket().close(ignored);
    });
    io.restart();
    io.run_for(k_close_wait);
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;

std::expected<WebSocket, std::string> WebSocket::connect(std::string_view url,
                                                         const TrustedRoots& roots) {
  auto parsed = parse_ws_url(url);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  auto impl = std::make_unique<Impl>();
  try {
    if (auto trusted = impl->load_trust(roots); !trusted) {
      return std::unexpected(trusted.error());
    }
    WsUrl current = std::move(*parsed);
    for (int hop = 0;; ++hop) {
      auto opened = impl->open(current);
      if (!opened) {
        return std::unexpected(opened.error());
      }
      if (!opened->has_value()) {
        Impl* state = impl.get();
        impl->visit([state](auto& socket) {
          socket.binary(true);
          socket.control_callback([state](ws::frame_type kind, beast::string_view) {
            if (kind == ws::frame_type::close) {
              state->close_seen = true;
            }
          });
        });
        return WebSocket(std::move(impl));
      }
      if (hop == k_max_ws_redirects) {
        return std::unexpected(
            fmt::format("too many redirects (more than {})", k_max_ws_redirects));
      }
      auto next = resolve_location(current, **opened);
      if (!next) {
        return std::unexpected(next.error());
      }
      // The handshake carries no credentials, so only the step down to a plain scheme matters.
      if (auto reach = redirect_reach(origin_of(current), origin_of(*next), **opened); !reach) {
        return std::unexpected(reach.error());
      }
      current = std::move(*next);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool WebSocket::send_or_drop(std::string&& bytes) {
  Impl& impl = *impl_;
  // The pending write points into `outgoing`.
  if (impl.send.kind == WsSendKind::sending) {
    return false;
  }
  // After the peer's Close the library holds every write back until the TCP connection ends.
  if (impl.close_seen || impl.cut) {
    return true;
  }
  impl.outgoing = std::move(bytes);
  impl.send = {.kind = WsSendKind::sending};
  impl.send_progress_at = std::chrono::steady_clock::now();
  impl.acked = tcp_bytes_acked(impl.native_socket());
  impl.visit([&](auto& socket) {
    socket.async_write(asio::buffer(impl.outgoing), [&impl](beast::error_code error, std::size_t) {
      impl.send = error ? WsSend{.kind = WsSendKind::failed, .error = error.message()} : WsSend{};
    });
  });
  return true;
}

void WebSocket::set_output_held(bool held) {
  impl_->output_held = held;
}

WsSend WebSocket::send_state() const {
  return impl_->send;
}

WsRead WebSocket::read(std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  if (!impl.ready && !impl.read_pending && !impl.cut) {
    impl.start_read();
  }
  if (impl.io.stopped()) {
    impl.io.restart();
  }
  const bool was_sending = impl.send.kind == WsSendKind::sending;
  const auto waited_enough = [&] {
    return impl.ready || impl.close_seen || (was_sending && impl.send.kind != WsSendKind::sending);
  };
  if (timeout.count() <= 0) {
    while (!waited_enough() && impl.io.poll_one() > 0) {
    }
  } else {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!waited_enough() && impl.io.run_one_until(deadline) > 0) {
    }
  }
  impl.check_send_progress();
  if (impl.ready) {
    WsRead got = std::move(*impl.ready);
    impl.ready.reset();
    return got;
  }
  if (impl.close_seen) {
    return WsRead{.kind = WsReadKind::close};
  }
  if (impl.cut) {
    return WsRead{.kind = WsReadKind::failed, .error = "the connection was cut"};
  }
  return WsRead{.kind = WsReadKind::timed_out};
}

void WebSocket::poll() {
  Impl& impl = *impl_;
  if (impl.io.stopped()) {
    impl.io.restart();
  }
  impl.io.poll();
  impl.check_send_progress();
}

bool WebSocket::peer_closed() const {
  return impl_->close_seen;
}

void WebSocket::send_close() {
  Impl& impl = *impl_;
  if (impl.cut) {
    return;
  }
  if (impl.send.kind == WsSendKind::sending) {
    impl.cut_connection();
    return;
  }
  if (impl.close_seen) {
    // The answer to the peer's Close is already on its way; let it go out without waiting for
    // the peer.
    impl.io.restart();
    impl.io.poll();
    return;
  }
  impl.op_done = false;
  impl.visit([&](auto& socket) {
    socket.async_close(ws::close_reason{}, [&impl](beast::error_code) { impl.op_done = true; });
  });
  impl.run_until_done(std::chrono::steady_clock::now() + k_close_wait);
}

void WebSocket::close() {
  impl_->visit([](auto& socket) {
    beast::error_code ignored;
    beast::get_lowest_layer(socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(socket).socket().close(ignored);
  });
}

} // namespace kelto
