#pragma once
// The connections a session keeps for later requests: the share handle that holds them, the
// registry that finds the socket behind a connection, and the check that a kept connection is
// still fit to carry a request (nothing unread waiting on it, not closed by the server). A server
// once seen sending an answer nobody asked for gets no kept connection again in that session. A
// request that goes out at most once is stopped here before libcurl could send it a second time.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "core/url.hpp"
#include "platform/http.hpp"

namespace kelto {

struct Exchange;

// Prepares OpenSSL and libcurl on the first call of the process; gives why they could not be
// prepared, or the empty text.
const std::string& prepare_http_library();

// The sockets libcurl opened, to find the socket behind a connection libcurl names only by its
// addresses. Safe to use from several threads.
class SocketRegistry {
public:
  // Notes `fd`, a socket libcurl opened.
  void remember(int fd);

  // The noted socket connected from `local_ip` port `local_port` to `peer_ip` port `peer_port`,
  // or -1. A socket whose peer has gone (reset) no longer knows the peer's address: its own
  // address alone decides then. A number whose socket libcurl has closed may name another file by
  // now: only the addresses decide, and numbers that no longer name a socket are forgotten.
  int find(std::string_view peer_ip, int peer_port, std::string_view local_ip, int local_port);

private:
  std::mutex mutex_;
  std::vector<int> sockets_;
};

// The open connections, TLS sessions and resolved names that the requests given it reuse, in
// libcurl's share handle; see `http_session_new`.
class HttpSession {
public:
  HttpSession() {
    if (const std::string& error = prepare_http_library(); !error.empty()) {
      error_ = error;
      return;
    }
    share_ = curl_share_init();
    if (share_ == nullptr) {
      std::abort();
    }
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      if (curl_share_setopt(share_, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
        error_ = "the HTTP library refused option CURLSHOPT_SHARE";
      }
    }
    if (curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK) {
      error_ = "the HTTP library refused option CURLSHOPT_LOCKFUNC";
    }
  }
  ~HttpSession() {
    if (share_ != nullptr) {
      curl_share_cleanup(share_); // closes the connections it kept
    }
  }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // The share handle to attach, or null with `error()` saying why there is none.
  CURLSH* share() const { return error_.empty() ? share_ : nullptr; }
  const std::string& error() const { return error_; }

  // The sockets of the connections libcurl opened for the session's requests, kept ones among
  // them: libcurl tells which connection it reuses only by its addresses.
  SocketRegistry& sockets() { return sockets_; }

  // Notes that the server `origin` sent bytes nobody asked for on a kept connection. An unasked
  // answer that arrives after the next request went out cannot be told from that request's answer,
  // so from then on each request to that server goes out on a connection of its own, closed after
  // it.
  void distrust(const UrlOrigin& origin) {
    const std::lock_guard lock(distrusted_mutex_);
    if (!distrusts_locked(origin)) {
      distrusted_.push_back(origin);
    }
  }
  bool distrusts(const UrlOrigin& origin) {
    const std::lock_guard lock(distrusted_mutex_);
    return distrusts_locked(origin);
  }

private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpSession*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpSession*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  bool distrusts_locked(const UrlOrigin& origin) const {
    return std::ranges::any_of(distrusted_,
                               [&](const UrlOrigin& known) { return same_origin(known, origin); });
  }

  CURLSH* share_ = nullptr;
  std::string error_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  SocketRegistry sockets_;
  std::mutex distrusted_mutex_;
  std::vector<UrlOrigin> distrusted_;
};

// libcurl's pre-request callback (`user` is the exchange's `Transfer`): called when a connection
// is ready for the request, before any of it is written. A second attempt at a request that goes
// out at most once is refused, whatever connection it would use, once some of the first was
// written; a stale kept connection (closed or reset by its peer, or one whose socket is not
// found) is refused so that the request goes out on a fresh one instead, and when bytes nobody
// asked for wait on it, its server is distrusted.
int on_attempt(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port);

// libcurl's open-socket callback (`user` is the exchange's `Transfer`): opens each socket libcurl
// connects, noting it in the registry and where it goes, so that a connection that fails is known
// to be the server's or the proxy's.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);

// Performs `exchange`; when the kept connection libcurl chose turned out to be stale, performs
// it once more on a fresh connection (not kept where its server is distrusted).
std::expected<CURLcode, TransportError> perform(Exchange& exchange);

} // namespace kelto
