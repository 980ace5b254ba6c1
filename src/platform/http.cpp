#include "platform/http.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// The library is loaded at run time (below), so its header must not rewrite calls into
// type-checking macros that name the linked functions.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include "core/text.hpp"

namespace kelto {
namespace {

// libcurl's entry points, resolved on first use. Linking Debian's libcurl drags in some thirty
// TLS, LDAP, Kerberos and SSH libraries whose loading cost more than everything else a start-up
// does; commands that never touch the network (`--version`, `app sizes`) should not pay for it.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <class F> bool resolve(void* library, const char* name, F& target) {
  target = reinterpret_cast<F>(dlsym(library, name));
  return target != nullptr;
}

// The loaded and initialised library, or the loader's complaint.
const std::expected<CurlApi, std::string>& curl_api() {
  static const std::expected<CurlApi, std::string> api =
      []() -> std::expected<CurlApi, std::string> {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      return std::unexpected(std::string("cannot load libcurl: ") + dlerror());
    }
    CurlApi loaded{};
    if (!resolve(library, "curl_global_init", loaded.global_init) ||
        !resolve(library, "curl_easy_init", loaded.easy_init) ||
        !resolve(library, "curl_easy_setopt", loaded.easy_setopt) ||
        !resolve(library, "curl_easy_perform", loaded.easy_perform) ||
        !resolve(library, "curl_easy_getinfo", loaded.easy_getinfo) ||
        !resolve(library, "curl_easy_cleanup", loaded.easy_cleanup) ||
        !resolve(library, "curl_easy_strerror", loaded.easy_strerror) ||
        !resolve(library, "curl_slist_append", loaded.slist_append) ||
        !resolve(library, "curl_slist_free_all", loaded.slist_free_all)) {
      return std::unexpected(std::string("libcurl lacks an entry point: ") + dlerror());
    }
    if (loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::unexpected(std::string("libcurl failed to initialise"));
    }
    return loaded;
  }();
  return api;
}

// Only called once `curl_api()` succeeded.
const CurlApi& curl() {
  return *curl_api();
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

// What the transfer callbacks collect while libcurl runs.
struct Transfer {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  long block_status = 0;
  // True once the blank line ending a header block arrived; a failure after that is a failure
  // while reading the body, not of the request.
  bool headers_done = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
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

// Keeps only the header block of the latest answer: every status line (a redirect, an interim
// 100 Continue) starts a new block.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer.headers.clear();
    transfer.headers_done = false;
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
    transfer.headers.emplace_back(std::move(name),
                                  std::string(strip_blanks(line.substr(colon + 1))));
  }
  return size * count;
}

bool has_header(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (equals_ignore_ascii_case(key, name)) {
      return true;
    }
  }
  return false;
}

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// libcurl reads every proxy variable itself except upper-case HTTP_PROXY, which it ignores on
// purpose (CGI servers set HTTP_PROXY from a request header). A command-line program has no such
// exposure, and users expect either case to work.
std::optional<std::string> upper_case_http_proxy(std::string_view url) {
  if (url.size() < 7 || !equals_ignore_ascii_case(url.substr(0, 7), "http://")) {
    return std::nullopt;
  }
  if (std::getenv("http_proxy") != nullptr) {
    return std::nullopt;
  }
  if (const char* value = env_value("HTTP_PROXY")) {
    return std::string(value);
  }
  return std::nullopt;
}

// A failure after a complete final header block means the body could not be read; the caller then
// still has the status. A header block that asked for a redirect is not final.
bool failed_in_body(const Transfer& transfer, CURLcode code) {
  if (!transfer.headers_done || transfer.block_status < 200) {
    return false;
  }
  if (transfer.block_status >= 300 && transfer.block_status < 400) {
    return false;
  }
  switch (code) {
  case CURLE_PARTIAL_FILE:
  case CURLE_RECV_ERROR:
  case CURLE_OPERATION_TIMEDOUT:
  case CURLE_BAD_CONTENT_ENCODING:
  case CURLE_GOT_NOTHING:
    return true;
  default:
    return false;
  }
}

std::string error_text(CURLcode code, const char* buffer) {
  std::string text = curl().easy_strerror(code);
  if (buffer[0] != '\0') {
    text += ": ";
    text += strip_blanks(buffer);
  }
  return text;
}

} // namespace

HttpResult http_send(const HttpRequest& request) {
  if (!curl_api()) {
    return std::unexpected(TransportError{curl_api().error()});
  }
  const std::unique_ptr<CURL, EasyDeleter> handle(curl().easy_init());
  if (!handle) {
    std::abort();
  }
  CURL* easy = handle.get();
  const auto setopt = curl().easy_setopt;
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};

  setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  setopt(easy, CURLOPT_URL, request.url.c_str());
  setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  setopt(easy, CURLOPT_NOSIGNAL, 1L);
  setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(easy, CURLOPT_MAXREDIRS, k_max_redirects);
  setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  setopt(easy, CURLOPT_WRITEDATA, &transfer);
  setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  setopt(easy, CURLOPT_HEADERDATA, &transfer);

  // Trust exactly one set of roots: the compiled-in one, or the file a user points at (an
  // inspecting proxy's CA, a test CA). The system directory must not widen either.
  setopt(easy, CURLOPT_CAPATH, nullptr);
  const std::string_view bundle = embedded_ca_bundle();
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  if (const char* cert_file = env_value("SSL_CERT_FILE")) {
    setopt(easy, CURLOPT_CAINFO, cert_file);
  } else {
    setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }

  const std::optional<std::string> proxy = upper_case_http_proxy(request.url);
  if (proxy) {
    setopt(easy, CURLOPT_PROXY, proxy->c_str());
  }

  if (request.method == "HEAD") {
    setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    setopt(easy, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  const auto add_header = [&](const std::string& line) {
    curl_slist* extended = curl().slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) {
      std::abort();
    }
    static_cast<void>(header_list.release());
    header_list.reset(extended);
  };
  if (!has_header(request, "Accept")) {
    add_header("Accept: */*");
  }
  for (const auto& [name, value] : request.headers) {
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.body && !has_header(request, "Expect")) {
    // Without this libcurl may pause large bodies for a 100 Continue that servers rarely send.
    add_header("Expect:");
  }
  setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode code = curl().easy_perform(easy);
  if (code != CURLE_OK && !failed_in_body(transfer, code)) {
    return std::unexpected(TransportError{error_text(code, error_buffer)});
  }

  HttpResponse response;
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(transfer.headers);
  if (code == CURLE_OK) {
    response.body = std::move(transfer.body);
  } else {
    response.body_error = error_text(code, error_buffer);
  }
  return response;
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

std::string status_text(long code) {
  struct Reason {
    long code;
    std::string_view phrase;
  };
  static constexpr Reason k_reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string_view phrase = "<unknown status code>";
  for (const Reason& reason : k_reasons) {
    if (reason.code == code) {
      phrase = reason.phrase;
    }
  }
  return std::to_string(code) + " " + std::string(phrase);
}

} // namespace kelto
