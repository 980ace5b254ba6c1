#include "auth/browser_login.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/sign_in.hpp"
#include "cli/browser_page.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/url.hpp"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

// The most of a callback request that is read; a longer request is cut here.
constexpr std::size_t k_request_limit = 8192;

// Random bytes in the callback path: 128 bits from the system, beyond any other local user's guess.
constexpr std::size_t k_secret_bytes = 16;

// The whole time a connection has to send its request line. Anyone on this machine can connect,
// so a slow or silent connection is dropped after it rather than kept waiting on.
constexpr std::chrono::seconds k_request_time_limit{5};

// Connections held at once (silent, still sending, or being shown the unexpected page); the
// oldest is dropped beyond this, so a flood of them cannot use up the descriptors.
constexpr std::size_t k_max_connections = 64;

std::string system_error_text(int error) {
  return std::strerror(error);
}

// The unguessable part of the callback path: fresh bytes from the system's random source, as
// lower-case hex.
Result<std::string> callback_secret() {
  std::array<unsigned char, k_secret_bytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(ErrorKind::failure, "cannot read random bytes: " + system_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += fmt::format("{:02x}", byte);
  }
  return hex;
}

struct Listener {
  UniqueFd socket;
  int port = 0;
};

Result<Listener> listen_on_loopback() {
  const auto failed = [](int error) {
    return fail(ErrorKind::failure, "cannot bind loopback: " + system_error_text(error));
  };
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) {
    return failed(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 128) != 0) {
    return failed(errno);
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failed(errno);
  }
  return Listener{std::move(socket), ntohs(address.sin_port)};
}

// Errors of accept that concern only the connection being accepted.
bool is_passing_accept_error(int error) {
  return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM ||
         error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET ||
         error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH;
}

// One accepted connection, non-blocking, with the time by which it must have sent its request
// line.
struct Connection {
  UniqueFd socket;
  std::string bytes;
  Clock::time_point deadline;
  // Shown the unexpected page; kept only so that the peer can read it before the close.
  bool answered = false;
};

enum class Progress { waiting, complete, gone };

// Takes what `connection` has sent so far. Its request is complete once its request line is (a
// browser may send one request in several pieces, and only the request line matters), when it
// reaches the size limit, or when the peer ends it after sending something.
Progress read_available(Connection& connection) {
  char buffer[k_request_limit];
  const std::size_t room =
      connection.answered ? sizeof buffer : k_request_limit - connection.bytes.size();
  const ssize_t got = ::recv(connection.socket.get(), buffer, room, 0);
  if (got < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Progress::waiting
                                                                     : Progress::gone;
  }
  if (got == 0) {
    return connection.answered || connection.bytes.empty() ? Progress::gone : Progress::complete;
  }
  if (connection.answered) {
    return Progress::waiting;
  }
  connection.bytes.append(buffer, static_cast<std::size_t>(got));
  return connection.bytes.size() >= k_request_limit ||
                 connection.bytes.find('\n') != std::string::npos
             ? Progress::complete
             : Progress::waiting;
}

struct Callback {
  UniqueFd connection;
  std::string bytes;
};

// Waits for the request to `path` and returns it. Every other request is shown the unexpected
// page and otherwise ignored, and the wait goes on: another local user can reach the port too,
// and must neither sign the user in as someone else nor end the wait so as to take the port over.
// All connections are served side by side, so none can hold up another.
Result<Callback> receive_callback(const Listener& listener, std::string_view path) {
  const std::string unexpected = callback_reply(callback_paragraph({}));
  std::vector<Connection> connections;
  std::vector<pollfd> watched;
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::erase_if(connections, [&](const Connection& c) { return c.deadline <= now; });
    watched.clear();
    watched.push_back({.fd = listener.socket.get(), .events = POLLIN, .revents = 0});
    for (const Connection& connection : connections) {
      watched.push_back({.fd = connection.socket.get(), .events = POLLIN, .revents = 0});
    }
    // Connections arrive in order and all have the same time limit: the first ends soonest.
    const int timeout_ms = connections.empty()
                               ? -1
                               : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                      connections.front().deadline - now)
                                                      .count());
    if (::poll(watched.data(), watched.size(), timeout_ms) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(ErrorKind::failure, "callback accept failed: " + system_error_text(errno));
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (watched[i + 1].revents == 0) {
        continue;
      }
      Connection& connection = connections[i];
      const Progress progress = read_available(connection);
      if (progress == Progress::gone) {
        connection.socket.reset();
      } else if (progress == Progress::complete) {
        if (request_names_path(connection.bytes, path)) {
          return Callback{std::move(connection.socket), std::move(connection.bytes)};
        }
        // The page is small enough for the socket's buffer; the peer may read it or not.
        ::send(connection.socket.get(), unexpected.data(), unexpected.size(), MSG_NOSIGNAL);
        ::shutdown(connection.socket.get(), SHUT_WR);
        connection.answered = true;
        connection.bytes.clear();
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.socket.get() < 0; });
    // One new connection per round, so that a flood of them never keeps those already here from
    // being read.
    if (watched[0].revents != 0) {
      UniqueFd accepted(
          ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (accepted.get() < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || is_passing_accept_error(errno)) {
          continue;
        }
        return fail(ErrorKind::failure, "callback accept failed: " + system_error_text(errno));
      }
      if (connections.size() >= k_max_connections) {
        connections.erase(connections.begin());
      }
      connections.push_back({.socket = std::move(accepted),
                             .bytes = {},
                             .deadline = Clock::now() + k_request_time_limit});
    }
  }
}

// Sends `reply` and closes the connection gently: the rest of the request is read away first,
// since closing a socket with unread bytes resets it and the browser could lose the page.
void answer_and_close(UniqueFd connection, std::string_view reply) {
  const int fd = connection.get();
  while (!reply.empty()) {
    const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      break;
    }
    reply.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  for (int rounds = 0; rounds < 64; ++rounds) {
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, 500) <= 0 || ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
      break;
    }
  }
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The second field of `line` split at runs of white space; empty when there is none.
std::string_view second_field(std::string_view line) {
  std::size_t at = 0;
  for (int field = 0; field < 2; ++field) {
    while (at < line.size() && is_ascii_space(line[at])) {
      ++at;
    }
    const std::size_t start = at;
    while (at < line.size() && !is_ascii_space(line[at])) {
      ++at;
    }
    if (field == 1) {
      return line.substr(start, at - start);
    }
  }
  return {};
}

// The target of the request line of `request`: its second field, empty when there is none.
std::string_view request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return second_field(line);
}

} // namespace

CallbackValues parse_callback_request(std::string_view request) {
  const std::string_view target = request_target(request);
  const std::size_t mark = target.find('?');
  std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  CallbackValues values;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      std::optional<std::string>* slot = key == "token"     ? &values.token
                                         : key == "refresh" ? &values.refresh
                                         : key == "account" ? &values.account
                                         : key == "error"   ? &values.error
                                                            : nullptr;
      if (slot != nullptr) {
        *slot = url_decode(piece.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return values;
}

bool request_names_path(std::string_view request, std::string_view path) {
  std::string_view target = request_target(request);
  target = target.substr(0, target.find('?'));
  if (target.size() != path.size()) {
    return false;
  }
  unsigned char differs = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    differs |= static_cast<unsigned char>(target[i] ^ path[i]);
  }
  return differs == 0;
}

std::string callback_paragraph(const CallbackValues& values) {
  if (values.error) {
    return "Login failed. You can close this tab and try again.";
  }
  if (values.token) {
    return "You're signed in to kelto. You can close this tab and return to the terminal.";
  }
  return "Unexpected callback. You can close this tab.";
}

std::string callback_reply(std::string_view paragraph) {
  const std::string page =
      fmt::format("<!doctype html><meta charset=utf-8><title>kelto</title><body "
                  "style=\"font-family:system-ui;max-width:32rem;margin:4rem "
                  "auto;text-align:center\"><h2>kelto CLI</h2><p>{}</p></body>",
                  paragraph);
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     page.size(), page);
}

Status browser_login(RunContext& run, const std::string& api_base,
                     const std::optional<std::string>& email) {
  KELTO_TRY_ASSIGN(secret, callback_secret());
  const std::string path = "/callback/" + secret;
  KELTO_TRY_ASSIGN(listener, listen_on_loopback());
  const std::string return_to = fmt::format("http://127.0.0.1:{}{}", listener.port, path);
  std::string url = fmt::format("{}/v1/auth/cli/hrd?return_to={}", api_base, urlencode(return_to));
  if (email) {
    url += "&login_hint=" + urlencode(*email);
  }
  print_human_line(run.out, "Opening your browser to sign in…");
  print_human_line(run.out, "If it doesn't open, visit:");
  print_line(run.out, LineKind::detail, url);
  print_human_line(run.out, "");
  // The URL holds the secret: the browser gets it through a page of the user's own, never in an
  // argument list. The browser has read the page once the callback has come.
  auto page = open_browser_privately(url);

  KELTO_TRY_ASSIGN(callback, receive_callback(listener, path));
  const CallbackValues values = parse_callback_request(to_valid_utf8(callback.bytes));
  page.reset();
  answer_and_close(std::move(callback.connection), callback_reply(callback_paragraph(values)));
  // The listener is kept until the sign-in is settled: a port let go now could be taken by another
  // local user, who would then receive whatever the browser sends to it next.

  if (values.error) {
    return fail(ErrorKind::auth,
                "identity provider returned an error: " + visible_text(*values.error));
  }
  if (values.token && values.refresh && values.account) {
    if (has_line_break_or_nul(*values.token)) {
      return fail(ErrorKind::auth,
                  "bad login callback: the token holds a line break or NUL character");
    }
    return finish_login(run, api_base, *values.token, *values.refresh, *values.account);
  }
  return fail(ErrorKind::auth, "login callback did not carry the expected tokens");
}

} // namespace kelto
