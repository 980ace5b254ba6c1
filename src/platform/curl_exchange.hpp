#pragma once
// One exchange of the HTTP client with libcurl: the request as sent on the wire (a hop, redirects
// not followed), what the transfer callbacks collect while libcurl runs, and the handle with
// everything its options point into. Shared by the files of the client, each of one concern:
// kept connections, libcurl's options, the early end of an upload, the failure wording and the
// redirect policy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/url.hpp"
#include "platform/http.hpp"
#include "platform/kept_connections.hpp"

namespace kelto {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the transfer callbacks collect while libcurl runs.
struct Transfer {
  std::string body;
  std::size_t max_body = k_max_answer_bytes;
  bool too_large = false;
  // An exception must not unwind through libcurl: running out of memory stops the transfer.
  bool out_of_memory = false;
  std::vector<std::pair<std::string, std::string>> headers;
  long block_status = 0;
  // True once the blank line ending a header block arrived; a failure after that is a failure
  // while reading the body, not of the request.
  bool headers_done = false;
  // The Content-Length values of the current header block, when two of them disagree: such an
  // answer has no safe end, and whatever follows it could be read as the next answer.
  std::optional<std::string> conflicting_lengths;
  // Whether the request may go out only once (see `count_attempt_and_refuse_resend`), how often
  // libcurl was about to send it, and whether it was stopped from sending it again.
  bool send_at_most_once = false;
  int attempts = 0;
  bool resend_refused = false;
  // Set when the reused connection libcurl chose already had bytes waiting, or had been closed by
  // the server: the request was stopped before any of it went out.
  bool stale_connection = false;
  // Set when the whole answer had arrived and the server had closed the connection while the
  // request body was still going out: nothing more can come, so the request ends there.
  bool answered_while_sending = false;
  // The port of the latest connection libcurl tried to open: the server's, or the proxy's on the
  // way to it.
  int attempt_port = 0;
  // Where the sockets opened for this request are noted: the session's registry, or the
  // exchange's own for a request without a session. And the socket the request's connection
  // uses once it is ready.
  SocketRegistry* sockets = nullptr;
  int socket = -1;
  // The handle being performed, and the bytes it had written when the connection was ready for
  // the request: a proxy's CONNECT counts towards libcurl's total but is not the request.
  CURL* easy = nullptr;
  long written_before_request = 0;
  // Where the connection comes from and goes back to; null for a request on a connection of its
  // own, which is never reused. And the server the request is for, distrusted there when a kept
  // connection to it holds bytes nobody asked for.
  HttpSession* session = nullptr;
  UrlOrigin origin;
};

// The state of a body read from a file while libcurl sends it.
struct FileReader {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> error;
};

// One request as sent on the wire, redirects not followed.
struct Hop {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;
  const FileBody* body_file = nullptr;
  std::chrono::milliseconds timeout{};
  std::size_t max_body = k_max_answer_bytes;
  HttpSession* session = nullptr;
  TrustedRoots roots;
};

inline bool has_body(const Hop& hop) {
  return hop.body != nullptr || hop.body_file != nullptr;
}

struct HopAnswer {
  HttpResponse response;
  // Where a redirect points, resolved against the request's URL.
  std::optional<std::string> location;
};

// One exchange with libcurl: the handle and everything its callbacks and options point into, so
// none of it may move while the handle lives.
struct Exchange {
  explicit Exchange(const Hop& request) : hop(request), handle(curl_easy_init()) {
    if (!handle) {
      std::abort();
    }
    transfer = fresh_transfer();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // A GET or HEAD without a body reads and changes nothing, so it may go out again when the
  // connection it was given turns out to be closed; any other request goes out at most once.
  bool send_at_most_once() const {
    return has_body(hop) || (hop.method != "GET" && hop.method != "HEAD");
  }
  Transfer fresh_transfer() {
    return Transfer{.max_body = hop.max_body,
                    .send_at_most_once = send_at_most_once(),
                    .sockets = hop.session != nullptr ? &hop.session->sockets() : &own_sockets,
                    .easy = handle.get(),
                    .session = hop.session,
                    .origin = url_origin(hop.url).value_or(UrlOrigin{})};
  }

  const Hop& hop;
  std::unique_ptr<CURL, EasyDeleter> handle;
  // The sockets of a request without a session.
  SocketRegistry own_sockets;
  Transfer transfer;
  FileReader reader;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  curl_blob roots_blob{};
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// A transport failure of kind `network` saying `text`.
std::unexpected<TransportError> network_failure(std::string text);

// The failure of an option `option` that libcurl refused with `code`.
std::unexpected<TransportError> refused_option(const char* option, CURLcode code);

// Sets one option on `easy` and returns from the calling function when libcurl refuses it: an
// option silently ignored would change what the request does (which roots it trusts, how long it
// may take) without anyone noticing.
#define KELTO_SET_OPTION(easy, option, value)                                                      \
  do {                                                                                             \
    if (const CURLcode kelto_code_ = curl_easy_setopt(easy, option, value);                        \
        kelto_code_ != CURLE_OK) {                                                                 \
      return refused_option(#option, kelto_code_);                                                 \
    }                                                                                              \
  } while (false)

} // namespace kelto
