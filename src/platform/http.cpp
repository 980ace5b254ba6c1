#include "platform/http.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/failure_text.hpp"
#include "platform/proxy_setting.hpp"
#include "platform/transport_rules.hpp"

namespace kelto {
namespace {

// Prepares the library once per process; gives why it could not, or the empty text.
const std::string& library_error() {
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

// The addresses of a connected socket, to find the socket behind a connection libcurl names only
// by them.
struct SocketAddresses {
  std::string peer_ip;
  int peer_port = 0;
  int local_port = 0;

  bool matches(std::string_view ip, int port, int local) const {
    return local_port == local && peer_port == port && peer_ip == ip;
  }
};

std::optional<SocketAddresses> socket_addresses(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      local.ss_family != peer.ss_family) {
    return std::nullopt;
  }
  char ip[INET6_ADDRSTRLEN] = {};
  SocketAddresses addresses;
  if (peer.ss_family == AF_INET) {
    const auto& from = reinterpret_cast<const sockaddr_in&>(local);
    const auto& to = reinterpret_cast<const sockaddr_in&>(peer);
    addresses.local_port = ntohs(from.sin_port);
    addresses.peer_port = ntohs(to.sin_port);
    ::inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
  } else if (peer.ss_family == AF_INET6) {
    const auto& from = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& to = reinterpret_cast<const sockaddr_in6&>(peer);
    addresses.local_port = ntohs(from.sin6_port);
    addresses.peer_port = ntohs(to.sin6_port);
    ::inet_ntop(AF_INET6, &to.sin6_addr, ip, sizeof ip);
  } else {
    return std::nullopt;
  }
  addresses.peer_ip = ip;
  return addresses;
}

} // namespace

class HttpSession {
public:
  HttpSession() {
    if (!library_error().empty()) {
      error_ = library_error();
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

  // Notes `fd`, a socket libcurl opened for a connection it may keep for later requests: libcurl
  // tells which connection it reuses only by its addresses, and this finds the socket behind them.
  void remember_socket(int fd) {
    const std::lock_guard lock(sockets_mutex_);
    if (std::find(sockets_.begin(), sockets_.end(), fd) == sockets_.end()) {
      sockets_.push_back(fd);
    }
  }

  // The remembered socket connected from `local_port` to `peer_ip` port `peer_port`, or -1. A
  // number whose socket libcurl has closed may name another file by now: only the addresses
  // decide, and numbers that no longer name a socket are forgotten.
  int socket_of(std::string_view peer_ip, int peer_port, int local_port) {
    const std::lock_guard lock(sockets_mutex_);
    int found = -1;
    std::erase_if(sockets_, [&](int fd) {
      const auto addresses = socket_addresses(fd);
      if (!addresses) {
        return true;
      }
      if (addresses->matches(peer_ip, peer_port, local_port)) {
        found = fd;
      }
      return false;
    });
    return found;
  }

private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpSession*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpSession*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  CURLSH* share_ = nullptr;
  std::string error_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex sockets_mutex_;
  std::vector<int> sockets_;
};

std::shared_ptr<HttpSession> http_session_new() {
  return std::make_shared<HttpSession>();
}

namespace {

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
  // The sockets opened for this request, and the one its connection uses once it is ready.
  std::vector<int> opened_sockets;
  int socket = -1;
  // The handle being performed, and the bytes it had written when the connection was ready for
  // the request: a proxy's CONNECT counts towards libcurl's total but is not the request.
  CURL* easy = nullptr;
  long written_before_request = 0;
  // Where the connection comes from and goes back to; null for a request on a connection of its
  // own, which is never reused.
  HttpSession* session = nullptr;
};

// Whether the socket `fd` has something to read, its end, or an error, without waiting.
bool has_input(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&entry, 1, 0) > 0;
}

// Whether a kept connection holds bytes that nobody asked for (a second answer to an earlier
// request, a proxy's stray reply), or has been closed by the server. The first would be handed to
// the next request as its answer; the second loses the request. Bytes that the TLS library has
// already taken off the socket and holds decrypted count as waiting too: the socket no longer
// shows them.
bool connection_is_stale(const Transfer& transfer, const char* peer_ip, int peer_port,
                         int local_port) {
  long new_connections = 0;
  if (transfer.session == nullptr ||
      curl_easy_getinfo(transfer.easy, CURLINFO_NUM_CONNECTS, &new_connections) != CURLE_OK ||
      new_connections != 0) {
    return false;
  }
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr &&
      SSL_has_pending(static_cast<SSL*>(tls->internals)) == 1) {
    return true;
  }
  const int fd = transfer.session->socket_of(peer_ip, peer_port, local_port);
  return fd >= 0 && has_input(fd);
}

// Counts libcurl's attempt to send the request; true when this attempt would send a request that
// may go out only once a second time. When a
// reused connection dies after the request went out and before any answer, libcurl sends it again
// on a fresh connection, and this version has no option to stop it. For a request that changes
// something the first copy may already have done its work (a second VM, a second deploy).
bool count_attempt_and_refuse_resend(Transfer& transfer) {
  return ++transfer.attempts > 1 && transfer.send_at_most_once;
}

// The socket of the connection from `local_port` to `peer_ip` port `peer_port`: one this request
// opened, or one the session kept; -1 when neither is known.
int connection_socket(const Transfer& transfer, const char* peer_ip, int peer_port,
                      int local_port) {
  for (const int fd : transfer.opened_sockets) {
    const auto addresses = socket_addresses(fd);
    if (addresses && addresses->matches(peer_ip, peer_port, local_port)) {
      return fd;
    }
  }
  return transfer.session != nullptr ? transfer.session->socket_of(peer_ip, peer_port, local_port)
                                     : -1;
}

// libcurl calls this when a connection is ready for the request, before any of it is written. A
// stale connection is refused so that the request goes out on a fresh one instead.
int on_attempt(void* user, char* peer_ip, char*, int peer_port, int local_port) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (connection_is_stale(transfer, peer_ip, peer_port, local_port)) {
    transfer.stale_connection = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (count_attempt_and_refuse_resend(transfer)) {
    transfer.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  transfer.socket = connection_socket(transfer, peer_ip, peer_port, local_port);
  curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &transfer.written_before_request);
  return CURL_PREREQFUNC_OK;
}

// Opens each socket libcurl connects, noting where it goes: a connection that fails is then known
// to be the server's or the proxy's.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (address->family == AF_INET) {
    transfer.attempt_port = ntohs(reinterpret_cast<const sockaddr_in&>(address->addr).sin_port);
  } else if (address->family == AF_INET6) {
    transfer.attempt_port = ntohs(reinterpret_cast<const sockaddr_in6&>(address->addr).sin6_port);
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) {
    transfer.opened_sockets.push_back(fd);
  }
  return fd;
}

// Whether the final answer is complete and the server has closed the connection while the
// request body is still going out. A server may answer before it has read the body and then stop
// reading; libcurl would go on offering the rest until the request's time ran out.
bool answered_and_closed(const Transfer& transfer) {
  if (!transfer.headers_done || transfer.block_status < 200) {
    return false;
  }
  // The end of the stream with nothing left unread before it: every byte of the answer was read.
  char byte = 0;
  return transfer.socket >= 0 && ::recv(transfer.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (uploaded < upload_total && answered_and_closed(transfer)) {
    transfer.answered_while_sending = true;
    return 1; // ends the transfer
  }
  return 0;
}

int on_socket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Transfer*>(user)->session->remember_socket(fd);
  return CURL_SOCKOPT_OK;
}

// Whether any byte of the request reached the connection. libcurl counts what the socket
// accepted, so a failure to connect, resolve or shake hands leaves this false.
bool request_went_out(const Transfer& transfer) {
  long written = 0;
  return transfer.attempts > 0 &&
         curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &written) == CURLE_OK &&
         written > transfer.written_before_request;
}

// The text of a failure `cause` of a request sent once whose answer was lost after the request
// went out: the server may have acted on it, and a user who is not told so runs the command again
// and creates or deploys twice.
std::string lost_answer_text(std::string_view cause, std::string_view method) {
  return fmt::format("{}; the {} may have reached the server and was not sent again", cause,
                     method);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.body.size() + length > transfer.max_body) {
    transfer.too_large = true;
    return 0; // stops the transfer: the rest is never read
  }
  try {
    transfer.body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer.out_of_memory = true;
    return 0;
  }
  return length;
}

// The state of a body read from a file while libcurl sends it.
struct FileReader {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> error;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& reader = *static_cast<FileReader*>(user);
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, reader.size - reader.offset));
  if (want == 0) {
    return 0;
  }
  for (;;) {
    const ssize_t got = ::pread(reader.fd, buffer, want, static_cast<off_t>(reader.offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // Content-Length already promised the whole size: a short body would leave the server
      // waiting, so the request ends here.
      reader.error =
          got < 0 ? std::string(std::strerror(errno))
                  : fmt::format("the file ended {} bytes early", reader.size - reader.offset);
      return CURL_READFUNC_ABORT;
    }
    reader.offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

std::string_view strip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Records in `transfer` when the Content-Length `value` (a single length, or a list of them)
// disagrees with itself or with an earlier one of the same block.
void note_length(Transfer& transfer, std::string_view value) {
  std::optional<std::string_view> first;
  for (const auto& [name, earlier] : transfer.headers) {
    if (name == "content-length") {
      first = earlier;
      break;
    }
  }
  std::string_view rest = value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view length = strip_blanks(rest.substr(0, comma));
    if (!first) {
      first = length;
    }
    if (length != strip_blanks(first->substr(0, first->find(',')))) {
      transfer.conflicting_lengths = fmt::format("{} and {}", *first, value);
      return;
    }
    if (comma == std::string_view::npos) {
      return;
    }
    rest.remove_prefix(comma + 1);
  }
}

// Keeps only the header block of the latest answer: every status line (an interim 100 Continue)
// starts a new block.
void keep_header_line(Transfer& transfer, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    transfer.headers.clear();
    transfer.headers_done = false;
    transfer.conflicting_lengths.reset();
    transfer.block_status = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos) {
      transfer.block_status =
          std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    }
  } else if (line == "\r\n" || line == "\n") {
    transfer.headers_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(strip_blanks(line.substr(0, colon)));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    std::string value(strip_blanks(line.substr(colon + 1)));
    if (name == "content-length") {
      note_length(transfer, value);
    }
    transfer.headers.emplace_back(std::move(name), std::move(value));
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    keep_header_line(transfer, std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    transfer.out_of_memory = true;
    return 0;
  }
  // Stops before any body is read: nothing says where it would end.
  return transfer.conflicting_lengths ? 0 : size * count;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignore_ascii_case(key, name)) {
      return true;
    }
  }
  return false;
}

void drop_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  std::erase_if(
      headers, [name](const auto& header) { return equals_ignore_ascii_case(header.first, name); });
}

bool breaks_header_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::unexpected<TransportError> network_failure(std::string text) {
  return std::unexpected(TransportError{std::move(text), ErrorKind::network});
}

std::unexpected<TransportError> refused_option(const char* option, CURLcode code) {
  return std::unexpected(TransportError{
      fmt::format("the HTTP library refused option {} (error {})", option, static_cast<int>(code)),
      ErrorKind::failure});
}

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

bool has_body(const Hop& hop) {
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
                    .easy = handle.get(),
                    .session = hop.session};
  }

  const Hop& hop;
  std::unique_ptr<CURL, EasyDeleter> handle;
  Transfer transfer;
  FileReader reader;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  curl_blob roots_blob{};
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// Sets every option of `exchange`'s request on its handle.
std::expected<void, TransportError> set_options(Exchange& exchange) {
  const Hop& hop = exchange.hop;
  CURL* easy = exchange.handle.get();
  Transfer& transfer = exchange.transfer;
  if (hop.session != nullptr) {
    KELTO_SET_OPTION(easy, CURLOPT_SHARE, hop.session->share());
    KELTO_SET_OPTION(easy, CURLOPT_SOCKOPTFUNCTION, on_socket);
    KELTO_SET_OPTION(easy, CURLOPT_SOCKOPTDATA, &transfer);
  }
  KELTO_SET_OPTION(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  KELTO_SET_OPTION(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  KELTO_SET_OPTION(easy, CURLOPT_ERRORBUFFER, exchange.error_buffer);
  KELTO_SET_OPTION(easy, CURLOPT_URL, hop.url.c_str());
  KELTO_SET_OPTION(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  KELTO_SET_OPTION(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  KELTO_SET_OPTION(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by `http_send`, which decides what may travel to the new target.
  KELTO_SET_OPTION(easy, CURLOPT_FOLLOWLOCATION, 0L);
  KELTO_SET_OPTION(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeout.count()));
  if (hop.method != "HEAD") {
    // Refuses a declared length beyond the cap before any of the body is read. A HEAD answer
    // declares the length of a body it does not carry.
    KELTO_SET_OPTION(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(hop.max_body));
  }
  KELTO_SET_OPTION(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  KELTO_SET_OPTION(easy, CURLOPT_WRITEFUNCTION, on_body);
  KELTO_SET_OPTION(easy, CURLOPT_WRITEDATA, &transfer);
  KELTO_SET_OPTION(easy, CURLOPT_HEADERFUNCTION, on_header);
  KELTO_SET_OPTION(easy, CURLOPT_HEADERDATA, &transfer);

  // Trust exactly one set of roots: the compiled-in one, or the file a user points at (an
  // inspecting proxy's CA, a test CA). The system directory must not widen either.
  KELTO_SET_OPTION(easy, CURLOPT_CAPATH, nullptr);
  const TrustedRoots& roots = hop.roots;
  exchange.roots_blob = {const_cast<char*>(roots.bundle.data()), roots.bundle.size(),
                         CURL_BLOB_NOCOPY};
  if (roots.file) {
    KELTO_SET_OPTION(easy, CURLOPT_CAINFO, roots.file->c_str());
  } else {
    KELTO_SET_OPTION(easy, CURLOPT_CAINFO_BLOB, &exchange.roots_blob);
  }

  const std::optional<std::string> proxy = upper_case_http_proxy(hop.url);
  if (proxy) {
    KELTO_SET_OPTION(easy, CURLOPT_PROXY, proxy->c_str());
  }

  if (hop.method == "HEAD") {
    KELTO_SET_OPTION(easy, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST") {
    KELTO_SET_OPTION(easy, CURLOPT_POST, 1L);
  } else if (hop.method != "GET") {
    KELTO_SET_OPTION(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  FileReader& reader = exchange.reader;
  if (hop.body_file != nullptr) {
    reader.fd = hop.body_file->fd;
    reader.size = hop.body_file->size;
    // Never rewound: a body is sent once.
    KELTO_SET_OPTION(easy, CURLOPT_POST, 1L);
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader.size));
    KELTO_SET_OPTION(easy, CURLOPT_READFUNCTION, on_read);
    KELTO_SET_OPTION(easy, CURLOPT_READDATA, &reader);
  } else if (hop.body != nullptr) {
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDS, hop.body->data());
  } else if (hop.method == "POST") {
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    KELTO_SET_OPTION(easy, CURLOPT_POSTFIELDS, "");
  }
  if (has_body(hop)) {
    KELTO_SET_OPTION(easy, CURLOPT_NOPROGRESS, 0L);
    KELTO_SET_OPTION(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    KELTO_SET_OPTION(easy, CURLOPT_XFERINFODATA, &transfer);
  }
  if (exchange.send_at_most_once() || hop.session != nullptr) {
    KELTO_SET_OPTION(easy, CURLOPT_PREREQFUNCTION, on_attempt);
    KELTO_SET_OPTION(easy, CURLOPT_PREREQDATA, &transfer);
  }

  const auto add_header = [&](const std::string& line) {
    curl_slist* extended = curl_slist_append(exchange.header_list.get(), line.c_str());
    if (extended == nullptr) {
      std::abort();
    }
    static_cast<void>(exchange.header_list.release());
    exchange.header_list.reset(extended);
  };
  if (!has_header(hop.headers, "Accept")) {
    add_header("Accept: */*");
  }
  for (const auto& [name, value] : hop.headers) {
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (has_body(hop) && !has_header(hop.headers, "Expect")) {
    // Without this libcurl may pause large bodies for a 100 Continue that servers rarely send.
    add_header("Expect:");
  }
  if ((has_body(hop) || hop.method == "POST") && !has_header(hop.headers, "Content-Type")) {
    // Otherwise libcurl labels the body a form: a request carries only the type its caller names.
    add_header("Content-Type:");
  }
  KELTO_SET_OPTION(easy, CURLOPT_HTTPHEADER, exchange.header_list.get());
  return {};
}

// Performs `exchange`; when the kept connection libcurl chose turned out to be stale, performs
// it once more on a fresh connection.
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
  return curl_easy_perform(easy);
}

// The end of the connection that `exchange`'s last attempt to connect went to: the proxy's when
// its address was the proxy's port and no tunnel through it to the server is open yet, else the
// server's.
Endpoint attempted_endpoint(const Exchange& exchange, const Endpoint& server) {
  long tunnel_status = 0;
  curl_easy_getinfo(exchange.handle.get(), CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  const auto proxy = proxy_endpoint(exchange.hop.url);
  if (proxy && tunnel_status / 100 != 2 && proxy->port != server.port &&
      proxy->port == std::to_string(exchange.transfer.attempt_port)) {
    return *proxy;
  }
  return server;
}

// Why the proxy setting cannot be used, when it cannot and no connection was tried: libcurl stops
// at such a setting before it opens a socket, with words that blame a host name or the server.
std::optional<std::string> unusable_proxy(const Exchange& exchange) {
  if (exchange.transfer.attempt_port != 0) {
    return std::nullopt;
  }
  auto setting = proxy_setting(exchange.hop.url);
  if (!setting || setting->endpoint) {
    return std::nullopt;
  }
  return std::move(setting->endpoint).error();
}

// Whether the certificate check that refused the server's certificate was the host name check:
// libcurl makes it itself after the TLS library accepted the chain, and leaves the check's result
// at 1 (unspecified) with its own words.
bool failed_host_name_check(long verify_result, std::string_view error_buffer) {
  return verify_result == X509_V_ERR_UNSPECIFIED &&
         error_buffer.find("target host name") != std::string_view::npos;
}

// Whether the TLS library's words in `error_buffer` say that the peer sent something other than
// TLS: a plain HTTP server on the port, most often.
bool peer_spoke_no_tls(std::string_view error_buffer) {
  for (const std::string_view reason : {"wrong version number", "packet length too long",
                                        "record layer failure", "unexpected message"}) {
    if (error_buffer.find(reason) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// What ended `exchange` with `code`, in the words every connection uses.
std::string cause_text(const Exchange& exchange, CURLcode code) {
  const Hop& hop = exchange.hop;
  CURL* easy = exchange.handle.get();
  const UrlOrigin origin = url_origin(hop.url).value_or(UrlOrigin{});
  const Endpoint server{.host = origin.host, .port = origin.port};
  long os_error = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  if (auto proxy_problem = unusable_proxy(exchange)) {
    return std::move(*proxy_problem);
  }
  switch (code) {
  case CURLE_URL_MALFORMAT:
    return unusable_url_text(redact_user_info(hop.url));
  case CURLE_COULDNT_RESOLVE_HOST:
    return resolve_failure_text(server);
  case CURLE_COULDNT_RESOLVE_PROXY:
    return resolve_failure_text(
        proxy_endpoint(hop.url).value_or(Endpoint{.role = PeerRole::proxy}));
  case CURLE_COULDNT_CONNECT:
    return connect_failure_text(attempted_endpoint(exchange, server), static_cast<int>(os_error));
  case CURLE_OPERATION_TIMEDOUT: {
    curl_off_t ready = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
    // Behind a proxy the connection is ready once the tunnel is up: a wait after that is the
    // server's, whose TLS handshake has not ended.
    return ready > 0 ? timeout_text(server, Waiting::answer, hop.timeout)
                     : timeout_text(attempted_endpoint(exchange, server), Waiting::connection,
                                    hop.timeout);
  }
  case CURLE_PEER_FAILED_VERIFICATION: {
    long verify_result = 0;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    if (failed_host_name_check(verify_result, exchange.error_buffer)) {
      verify_result = X509_V_ERR_HOSTNAME_MISMATCH;
    }
    return certificate_text(server, verify_result);
  }
  case CURLE_SSL_CACERT_BADFILE:
    if (hop.roots.file) {
      return unusable_roots_file_text(*hop.roots.file);
    }
    return tls_failure_text(server);
  case CURLE_SSL_CONNECT_ERROR:
    if (peer_spoke_no_tls(exchange.error_buffer)) {
      return not_protocol_text(server, "an HTTPS server");
    }
    return tls_failure_text(server);
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_SHUTDOWN_FAILED:
    return tls_failure_text(server);
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_WEIRD_SERVER_REPLY:
    return not_protocol_text(server,
                             origin.scheme == "https" ? "an HTTPS server" : "an HTTP server");
  case CURLE_GOT_NOTHING:
    return no_answer_text(server);
  case CURLE_PARTIAL_FILE:
    return answer_cut_text(server);
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR: {
    long proxy_status = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
    if (proxy_status >= 300) {
      return proxy_refusal_text(proxy_endpoint(hop.url).value_or(Endpoint{.role = PeerRole::proxy}),
                                server, proxy_status);
    }
    return connection_cut_text(server, static_cast<int>(os_error));
  }
  case CURLE_ABORTED_BY_CALLBACK:
    if (exchange.transfer.answered_while_sending) {
      return closed_while_sending_text(server);
    }
    return exchange_failure_text(server, code);
  default:
    return exchange_failure_text(server, code);
  }
}

// `cause` as the failure of `exchange`: once any of a request that goes out once was written,
// every failure says that the server may have acted on it, whatever its own kind.
std::string exchange_failure(const Exchange& exchange, std::string cause) {
  const Transfer& transfer = exchange.transfer;
  if (transfer.send_at_most_once && request_went_out(transfer)) {
    return lost_answer_text(cause, exchange.hop.method);
  }
  return cause;
}

// The failure of a request whose exchange ended with `code`, or none when an answer came.
std::optional<TransportError> hop_failure(const Exchange& exchange, CURLcode code) {
  const Hop& hop = exchange.hop;
  const Transfer& transfer = exchange.transfer;
  const auto failed = [&](std::string text, ErrorKind kind) {
    return TransportError{exchange_failure(exchange, std::move(text)), kind};
  };
  if (transfer.resend_refused) {
    const UrlOrigin origin = url_origin(hop.url).value_or(UrlOrigin{});
    return TransportError{
        lost_answer_text(closed_before_answer_text({.host = origin.host, .port = origin.port}),
                         hop.method),
        ErrorKind::network};
  }
  if (transfer.out_of_memory) {
    return failed("out of memory", ErrorKind::failure);
  }
  if (exchange.reader.error) {
    // The server received less than the length it was promised: it cannot act on the body.
    return TransportError{"reading the request body: " + *exchange.reader.error,
                          ErrorKind::failure};
  }
  if (transfer.conflicting_lengths) {
    return failed(fmt::format("the answer gives two different lengths (Content-Length {})",
                              visible_text(*transfer.conflicting_lengths)),
                  ErrorKind::network);
  }
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    // The server was reached and answered: what it sent is unusable, not unreachable.
    return failed("bad response: answer larger than " + size_text(hop.max_body),
                  ErrorKind::failure);
  }
  if (code == CURLE_OUT_OF_MEMORY && !transfer.headers_done) {
    // libcurl's only words for a header line beyond its 100 KB limit.
    return failed("a reply header is larger than 100 KB", ErrorKind::network);
  }
  if (!transfer.headers_done || transfer.block_status < 200) {
    // libcurl reports success for an answer cut inside its header block; it is no answer at all.
    return failed(code == CURLE_OK
                      ? std::string("the connection closed inside the answer's headers")
                      : cause_text(exchange, code),
                  ErrorKind::network);
  }
  return std::nullopt;
}

// The answer `exchange` received, its body or, when the body was not read in full, why.
HopAnswer hop_answer(Exchange& exchange, CURLcode code) {
  Transfer& transfer = exchange.transfer;
  HopAnswer answer;
  HttpResponse& response = answer.response;
  curl_easy_getinfo(exchange.handle.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(transfer.headers);
  if (code == CURLE_OK) {
    response.body = std::move(transfer.body);
  } else {
    response.body_error = exchange_failure(exchange, cause_text(exchange, code));
  }
  char* location = nullptr;
  if (curl_easy_getinfo(exchange.handle.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    answer.location = location;
  }
  return answer;
}

std::expected<HopAnswer, TransportError> send_hop(const Hop& hop) {
  if (!library_error().empty()) {
    return std::unexpected(TransportError{library_error(), ErrorKind::failure});
  }
  if (hop.session != nullptr && hop.session->share() == nullptr) {
    return std::unexpected(TransportError{hop.session->error(), ErrorKind::failure});
  }
  const auto parts = read_url(hop.url);
  if (!parts) {
    return network_failure(unusable_url_text(redact_user_info(hop.url), parts.error().why));
  }
  if (parts->origin.scheme != "http" && parts->origin.scheme != "https") {
    return network_failure(unusable_url_text(redact_user_info(hop.url)));
  }
  Exchange exchange(hop);
  if (auto set = set_options(exchange); !set) {
    return std::unexpected(std::move(set).error());
  }
  const auto code = perform(exchange);
  if (!code) {
    return std::unexpected(code.error());
  }
  if (auto failure = hop_failure(exchange, *code)) {
    return std::unexpected(std::move(*failure));
  }
  return hop_answer(exchange, *code);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

CliError request_error(const TransportError& error) {
  if (error.kind == ErrorKind::network) {
    return CliError{"request failed: " + error.text, ErrorKind::network};
  }
  return CliError{error.text, error.kind};
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto first = url_origin(a);
  const auto second = url_origin(b);
  return first && second && same_origin(*first, *second);
}

HttpResult http_send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (breaks_header_line(name) || breaks_header_line(value)) {
      // The value is not shown: it may be a credential.
      return std::unexpected(TransportError{
          fmt::format("the {} header holds a line break or NUL character and was not sent",
                      visible_text(name)),
          ErrorKind::failure});
    }
  }
  const auto started = std::chrono::steady_clock::now();
  Hop hop{.method = request.method,
          .url = request.url,
          .headers = request.headers,
          .body = request.body ? &*request.body : nullptr,
          .body_file = request.body_file ? &*request.body_file : nullptr,
          .timeout = request.timeout,
          .max_body = request.max_body,
          .session = request.session.get(),
          .roots = request.roots};
  for (long redirects = 0;; ++redirects) {
    auto answer = send_hop(hop);
    if (!answer) {
      return std::unexpected(std::move(answer).error());
    }
    if (!is_redirect(answer->response.status) || !answer->location) {
      return std::move(answer->response);
    }
    if (redirects == k_max_redirects) {
      return network_failure(redirect_limit_text(k_max_redirects));
    }
    const std::string target = std::move(*answer->location);
    const auto from = url_origin(hop.url);
    const auto to = url_origin(target);
    if (!from || !to || (to->scheme != "http" && to->scheme != "https")) {
      return network_failure("unusable redirect target " + redact_user_info(target));
    }
    const auto reach = redirect_reach(*from, *to, target);
    if (!reach) {
      return network_failure(reach.error());
    }
    const long status = answer->response.status;
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body = nullptr;
      hop.body_file = nullptr;
    }
    if (*reach == RedirectReach::other_origin) {
      if (has_body(hop)) {
        return network_failure("refused to send the request body on to another origin: " +
                               redact_user_info(target));
      }
      // Credentials are for the host they were given to.
      drop_header(hop.headers, "Authorization");
      drop_header(hop.headers, "Cookie");
    }
    hop.url = target;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    hop.timeout = std::max(request.timeout - spent, std::chrono::milliseconds(1));
  }
}

std::optional<std::string> header_value(const HttpResponse& response, std::string_view lower_name) {
  for (const auto& [name, value] : response.headers) {
    if (name == lower_name) {
      return value;
    }
  }
  return std::nullopt;
}

std::string body_text(const HttpResponse& response) {
  return to_valid_utf8(response.body);
}

} // namespace kelto
