#include "platform/kept_connections.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "platform/curl_exchange.hpp"

namespace kelto {
namespace {

// The addresses of a socket libcurl opened, to find the socket behind a connection libcurl names
// only by them. A socket whose peer has gone (reset) keeps its own address but no longer knows
// its peer's: `peer_ip` is then empty.
struct SocketAddresses {
  std::string local_ip;
  int local_port = 0;
  std::string peer_ip;
  int peer_port = 0;

  bool matches(std::string_view ip, int port, std::string_view own_ip, int own_port) const {
    if (local_port != own_port || local_ip != own_ip) {
      return false;
    }
    return peer_ip.empty() || (peer_port == port && peer_ip == ip);
  }
};

// The text and port of the IPv4 or IPv6 address `address`, or nothing for another family.
std::optional<std::pair<std::string, int>> address_text(const sockaddr_storage& address) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& inet = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &inet.sin_addr, ip, sizeof ip);
    return std::pair{std::string(ip), static_cast<int>(ntohs(inet.sin_port))};
  }
  if (address.ss_family == AF_INET6) {
    const auto& inet = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &inet.sin6_addr, ip, sizeof ip);
    return std::pair{std::string(ip), static_cast<int>(ntohs(inet.sin6_port))};
  }
  return std::nullopt;
}

// The addresses of the socket `fd`, or nothing when `fd` no longer names a socket of libcurl's
// kind (closed, and its number perhaps reused for another file).
std::optional<SocketAddresses> socket_addresses(int fd) {
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return std::nullopt;
  }
  auto own = address_text(local);
  if (!own) {
    return std::nullopt;
  }
  SocketAddresses addresses{.local_ip = std::move(own->first), .local_port = own->second};
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    if (errno != ENOTCONN) {
      return std::nullopt;
    }
    return addresses;
  }
  auto other = address_text(peer);
  if (!other || peer.ss_family != local.ss_family) {
    return std::nullopt;
  }
  addresses.peer_ip = std::move(other->first);
  addresses.peer_port = other->second;
  return addresses;
}

// Whether the socket `fd` has something to read, its end, or an error, without waiting.
bool has_input(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&entry, 1, 0) > 0;
}

// What a kept connection holds before a request goes out on it.
enum class KeptConnection {
  fit,
  // The server has closed or reset it, or its socket is not found: the request would be lost.
  closed,
  // Bytes nobody asked for wait on it (a second answer to an earlier request, a proxy's stray
  // reply): they would be handed to the request as its answer.
  unasked_bytes,
};

// The state of the kept connection `transfer` is about to use. Bytes that the TLS library has
// already taken off the socket and holds decrypted count as waiting too: the socket no longer
// shows them. Over TLS, whether what waits on the socket is data or the server's close is known
// only once it is decrypted: the connection is given up either way, so the TLS library may read
// it.
KeptConnection kept_connection_state(const Transfer& transfer, const char* peer_ip, int peer_port,
                                     const char* local_ip, int local_port) {
  long new_connections = 0;
  if (transfer.session == nullptr ||
      curl_easy_getinfo(transfer.easy, CURLINFO_NUM_CONNECTS, &new_connections) != CURLE_OK ||
      new_connections != 0) {
    return KeptConnection::fit;
  }
  SSL* ssl = nullptr;
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL) {
    ssl = static_cast<SSL*>(tls->internals);
  }
  if (ssl != nullptr && SSL_has_pending(ssl) == 1) {
    return KeptConnection::unasked_bytes;
  }
  // A kept connection whose socket cannot be found is not known to be fit: nothing has been
  // written yet, so a fresh connection costs only its set-up.
  const int fd = transfer.sockets->find(peer_ip, peer_port, local_ip, local_port);
  if (fd < 0) {
    return KeptConnection::closed;
  }
  if (!has_input(fd)) {
    return KeptConnection::fit;
  }
  char byte = 0;
  const bool data = ssl != nullptr ? SSL_peek(ssl, &byte, 1) > 0
                                   : ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  return data ? KeptConnection::unasked_bytes : KeptConnection::closed;
}

// Counts libcurl's attempt to send the request; true when this attempt would send a request that
// may go out only once a second time. When a reused connection dies after the request went out
// and before any answer, libcurl sends it again on a fresh connection, and this version has no
// option to stop it. For a request that changes something the first copy may already have done
// its work (a second VM, a second deploy). An earlier attempt of which the socket took no byte
// (its connection had gone before the first write) sent nothing: this one is the first copy.
bool count_attempt_and_refuse_resend(Transfer& transfer) {
  if (++transfer.attempts == 1 || !transfer.send_at_most_once) {
    return false;
  }
  long written = 0;
  return curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK ||
         written > transfer.written_before_request;
}

} // namespace

const std::string& prepare_http_library() {
  static const std::string error = [] {
    // The host's OpenSSL configuration file must not change what this program trusts or offers;
    // the first initialisation decides, so it comes before libcurl's.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return fmt::format("the HTTP library failed to start (error {})", static_cast<int>(code));
    }
    return std::string();
  }();
  return error;
}

void SocketRegistry::remember(int fd) {
  const std::lock_guard lock(mutex_);
  if (std::find(sockets_.begin(), sockets_.end(), fd) == sockets_.end()) {
    sockets_.push_back(fd);
  }
}

int SocketRegistry::find(std::string_view peer_ip, int peer_port, std::string_view local_ip,
                         int local_port) {
  const std::lock_guard lock(mutex_);
  int found = -1;
  std::erase_if(sockets_, [&](int fd) {
    const auto addresses = socket_addresses(fd);
    if (!addresses) {
      return true;
    }
    if (addresses->matches(peer_ip, peer_port, local_ip, local_port)) {
      found = fd;
    }
    return false;
  });
  return found;
}

std::shared_ptr<HttpSession> http_session_new() {
  return std::make_shared<HttpSession>();
}

int on_attempt(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Counted first: a request that goes out once is refused a second attempt on any connection,
  // however libcurl came to make it.
  if (count_attempt_and_refuse_resend(transfer)) {
    transfer.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (const KeptConnection kept =
          kept_connection_state(transfer, peer_ip, peer_port, local_ip, local_port);
      kept != KeptConnection::fit) {
    transfer.stale_connection = true;
    if (kept == KeptConnection::unasked_bytes) {
      transfer.session->distrust(transfer.origin);
    }
    return CURL_PREREQFUNC_ABORT;
  }
  transfer.socket = transfer.sockets->find(peer_ip, peer_port, local_ip, local_port);
  curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &transfer.written_before_request);
  return CURL_PREREQFUNC_OK;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (address->family == AF_INET) {
    transfer.attempt_port = ntohs(reinterpret_cast<const sockaddr_in&>(address->addr).sin_port);
  } else if (address->family == AF_INET6) {
    transfer.attempt_port = ntohs(reinterpret_cast<const sockaddr_in6&>(address->addr).sin6_port);
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) {
    transfer.sockets->remember(fd);
  }
  return fd;
}

std::expected<CURLcode, TransportError> perform(Exchange& exchange) {
  CURL* easy = exchange.handle.get();
  const CURLcode code = curl_easy_perform(easy);
  if (!exchange.transfer.stale_connection) {
    return code;
  }
  // Nothing was written, and libcurl has closed the connection it refused.
  exchange.transfer = exchange.fresh_transfer();
  exchange.reader.offset = 0;
  KELTO_SET_OPTION(easy, CURLOPT_FRESH_CONNECT, 1L);
  if (exchange.hop.session->distrusts(exchange.transfer.origin)) {
    KELTO_SET_OPTION(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  return curl_easy_perform(easy);
}

} // namespace kelto
