#include "platform/http.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/text.hpp"

namespace kelto {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::abort();
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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
  std::string text = curl_easy_strerror(code);
  if (buffer[0] != '\0') {
    text += ": ";
    text += strip_blanks(buffer);
  }
  return text;
}

} // namespace

HttpResult http_send(const HttpRequest& request) {
  init_curl_once();
  const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) {
    std::abort();
  }
  CURL* curl = handle.get();
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, k_max_redirects);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  // Trust exactly one set of roots: the compiled-in one, or the file a user points at (an
  // inspecting proxy's CA, a test CA). The system directory must not widen either.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  const std::string_view bundle = embedded_ca_bundle();
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  if (const char* cert_file = env_value("SSL_CERT_FILE")) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert_file);
  } else {
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }

  const std::optional<std::string> proxy = upper_case_http_proxy(request.url);
  if (proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  const auto add_header = [&](const std::string& line) {
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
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
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK && !failed_in_body(transfer, code)) {
    return std::unexpected(TransportError{error_text(code, error_buffer)});
  }

  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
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
