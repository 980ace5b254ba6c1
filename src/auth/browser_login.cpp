#include "auth/browser_login.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/sign_in.hpp"
#include "cli/prompt.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kelto {
namespace {

// The most of a callback request that is read; a longer request is cut here.
constexpr std::size_t k_request_limit = 8192;

// Connections that were opened but have sent nothing yet; the oldest is dropped beyond this.
constexpr std::size_t k_max_silent_connections = 16;

// How long a request that has begun may pause before what arrived so far is taken as the whole.
constexpr int k_piece_wait_ms = 5000;

// A socket descriptor, closed when it goes out of scope.
class Socket {
public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  int fd_ = -1;
};

std::string system_error_text(int error) {
  return std::strerror(error);
}

struct Listener {
  Socket socket;
  int port = 0;
};

Result<Listener> listen_on_loopback() {
  const auto failed = [](int error) {
    return fail(ErrorKind::failure, "cannot bind loopback: " + system_error_text(error));
  };
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) {
    return failed(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd(), 128) != 0) {
    return failed(errno);
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failed(errno);
  }
  return Listener{std::move(socket), ntohs(address.sin_port)};
}

// A peer that hung up or reset before sending anything.
bool is_hang_up(int error) {
  return error == ECONNRESET || error == EPIPE || error == ETIMEDOUT;
}

struct Callback {
  Socket connection;
  std::string bytes;
};

// Reads the rest of a request whose first bytes are in `bytes`, until its request line is
// complete, the size limit is reached, the peer stops sending, or it pauses too long. A browser
// may send one request in several pieces; only the request line matters.
void read_request_line(int fd, std::string& bytes) {
  char buffer[k_request_limit];
  while (bytes.size() < k_request_limit && bytes.find('\n') == std::string::npos) {
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, k_piece_wait_ms);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return;
    }
    const ssize_t got = ::recv(fd, buffer, k_request_limit - bytes.size(), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Waits for the first connection that sends something and reads its request. Browsers open
// speculative connections that stay silent or close unused; those are not the callback.
Result<Callback> receive_callback(const Listener& listener) {
  std::vector<Socket> silent;
  char buffer[k_request_limit];
  for (;;) {
    std::vector<pollfd> watched;
    watched.push_back({.fd = listener.socket.fd(), .events = POLLIN, .revents = 0});
    for (const Socket& connection : silent) {
      watched.push_back({.fd = connection.fd(), .events = POLLIN, .revents = 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(ErrorKind::failure, "callback accept failed: " + system_error_text(errno));
    }
    // Connections first: one that is already talking wins over one still arriving.
    for (std::size_t i = silent.size(); i-- > 0;) {
      if (watched[i + 1].revents == 0) {
        continue;
      }
      const ssize_t got = ::recv(silent[i].fd(), buffer, sizeof buffer, 0);
      if (got > 0) {
        Callback callback{std::move(silent[i]), std::string(buffer, static_cast<std::size_t>(got))};
        read_request_line(callback.connection.fd(), callback.bytes);
        return callback;
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0 && !is_hang_up(errno)) {
        return fail(ErrorKind::failure, "callback read failed: " + system_error_text(errno));
      }
      silent.erase(silent.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (watched[0].revents != 0) {
      Socket connection(::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.fd() < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) {
          continue;
        }
        return fail(ErrorKind::failure, "callback accept failed: " + system_error_text(errno));
      }
      if (silent.size() == k_max_silent_connections) {
        silent.erase(silent.begin());
      }
      silent.push_back(std::move(connection));
    }
  }
}

// Sends `reply` and closes the connection gently: the rest of the request is read away first,
// since closing a socket with unread bytes resets it and the browser could lose the page.
void answer_and_close(Socket connection, std::string_view reply) {
  const int fd = connection.fd();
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

} // namespace

CallbackValues parse_callback_request(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  const std::string_view target = second_field(line);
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
  KELTO_TRY_ASSIGN(listener, listen_on_loopback());
  const std::string return_to = fmt::format("http://127.0.0.1:{}/callback", listener.port);
  std::string url = fmt::format("{}/v1/auth/cli/hrd?return_to={}", api_base, urlencode(return_to));
  if (email) {
    url += "&login_hint=" + urlencode(*email);
  }
  print_human_line(run.out, "Opening your browser to sign in…");
  print_human_line(run.out, fmt::format("If it doesn't open, visit:\n  {}\n", url));
  open_browser(url);

  KELTO_TRY_ASSIGN(callback, receive_callback(listener));
  const CallbackValues values = parse_callback_request(to_valid_utf8(callback.bytes));
  answer_and_close(std::move(callback.connection), callback_reply(callback_paragraph(values)));
  listener.socket.reset();

  if (values.error) {
    return fail(ErrorKind::auth, "identity provider returned an error: " + *values.error);
  }
  if (values.token && values.refresh && values.account) {
    return finish_login(run, api_base, *values.token, *values.refresh, *values.account);
  }
  return fail(ErrorKind::auth, "login callback did not carry the expected tokens");
}

} // namespace kelto
